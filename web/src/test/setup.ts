import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// waitFor and the findBy queries stop looking after this long. It is a cap, not a wait: they
// return as soon as what they look for is there. The default of 1 s is shorter than a render
// can take on a busy machine.
configure({ asyncUtilTimeout: 30_000 });

afterEach(() => {
  cleanup();
  globalThis.localStorage?.clear();
});

// What jsdom lacks and the primitives ask for.
if (typeof window !== "undefined") {
  window.matchMedia ??= ((query: string) => ({
    matches: false,
    media: query,
    onchange: null,
    addListener: () => {},
    removeListener: () => {},
    addEventListener: () => {},
    removeEventListener: () => {},
    dispatchEvent: () => false,
  })) as unknown as typeof window.matchMedia;
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  };
  Element.prototype.scrollIntoView ??= () => {};
  Element.prototype.hasPointerCapture ??= () => false;
  Element.prototype.releasePointerCapture ??= () => {};
  Element.prototype.setPointerCapture ??= () => {};
}

// jsdom computes no transform; the drawer reads one when a pointer is released over it.
if (typeof window !== "undefined") {
  const computed = window.getComputedStyle.bind(window);
  window.getComputedStyle = (element: Element, pseudo?: string | null) => {
    const style = computed(element, pseudo);
    if (!style.transform) Object.defineProperty(style, "transform", { value: "none", configurable: true });
    return style;
  };
}
