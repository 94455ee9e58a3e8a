import { useLayoutEffect, useState } from "react";

/**
 * Whether the content of a box of capped height is taller than the box, followed as either
 * changes size. `box` is a ref callback for the box, which may come and go (a dialog's content
 * is there only while the dialog is open), and `element` the box while it is there; the box's
 * children are its content. A box that
 * scrolls is drawn apart from what is around it, and the translucent controls in it then blend
 * a shade differently at their edges: the box should scroll only while its content needs it,
 * and look as it always did otherwise.
 */
export function useScrollsWhenTaller<Box extends HTMLElement>() {
  const [element, box] = useState<Box | null>(null);
  const [taller, setTaller] = useState(false);
  useLayoutEffect(() => {
    if (!element) return;
    const measure = () => setTaller(element.scrollHeight > element.clientHeight);
    // Measured at once, before the first frame is painted: the observer's first report waits
    // for a frame.
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    for (const child of Array.from(element.children)) observer.observe(child);
    return () => observer.disconnect();
  }, [element]);
  return { box, element, taller };
}
