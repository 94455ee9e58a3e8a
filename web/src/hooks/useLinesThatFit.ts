import { useLayoutEffect, useRef, useState } from "react";

import { lineHeightOf, linesThatFit } from "@/lib/lines";

/**
 * How many whole lines of a text fit in the height of a box around it, followed as the box
 * changes size (a title that takes a second line leaves less room under it). `room` is the box,
 * `text` the element whose line height counts. Nothing until the box has been laid out.
 */
export function useLinesThatFit<Room extends HTMLElement, Text extends HTMLElement>() {
  const room = useRef<Room>(null);
  const text = useRef<Text>(null);
  const [lines, setLines] = useState<number | undefined>(undefined);
  useLayoutEffect(() => {
    const box = room.current;
    if (!box) return;
    const measure = (height: number) => setLines(linesThatFit(height, lineHeightOf(text.current ?? box)));
    // Measured at once, before the first frame is painted: the observer's first report waits
    // for a frame that a page at rest may not draw for a long while.
    measure(box.getBoundingClientRect().height);
    const observer = new ResizeObserver(([entry]) => {
      if (entry) measure(entry.contentRect.height);
    });
    observer.observe(box);
    return () => observer.disconnect();
  }, []);
  return { room, text, lines };
}
