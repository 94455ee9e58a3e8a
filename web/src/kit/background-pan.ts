import { useEffect, useRef, useState, type RefObject } from "react";

/** One round trip of the pan: from the top-left of the image to its bottom-right and back. */
export const PAN_PERIOD_MS = 300_000;

/** How far the image reaches past the window, as a share of the window on each axis. */
export const PAN_OVERHANG = { x: 0.75, y: 1.5 } as const;

// The easing CSS calls ease-in-out, cubic-bezier(0.42, 0, 0.58, 1), solved by bisection on x.
const bezierX = (s: number) => 3 * (1 - s) * (1 - s) * s * 0.42 + 3 * (1 - s) * s * s * 0.58 + s * s * s;
const bezierY = (s: number) => 3 * (1 - s) * s * s + s * s * s;

export function easeInOut(x: number): number {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  let low = 0;
  let high = 1;
  for (let i = 0; i < 40; i++) {
    const middle = (low + high) / 2;
    if (bezierX(middle) < x) low = middle;
    else high = middle;
  }
  return bezierY((low + high) / 2);
}

/** Where the pan stands after `elapsedMs`: 0 at the top-left, 1 at the bottom-right, eased on each leg. */
export function panProgress(elapsedMs: number): number {
  const phase = (((elapsedMs % PAN_PERIOD_MS) + PAN_PERIOD_MS) % PAN_PERIOD_MS) / PAN_PERIOD_MS;
  return easeInOut(phase < 0.5 ? phase * 2 : 2 - phase * 2);
}

export interface PanArea {
  width: number; // the window's (container's) size in CSS pixels
  height: number;
  pixelRatio: number; // device pixels per CSS pixel
}

/**
 * How far the image moves at a time, in device pixels. Each step makes a new frame of the whole
 * window (the image shows everywhere, and every glass surface over it blurs it afresh), and a
 * frame costs the same whether the image moved one pixel or two: steps of two pixels halve the
 * pan's cost and still read as a slow drift.
 */
export const PAN_STEP_DEVICE_PIXELS = 2;

/**
 * The image's offset in whole device pixels. The pan advances in steps along its longer
 * travel, and the shorter travel follows at those same steps, so the image moves only at a
 * step and both axes move together.
 */
export function panOffset(elapsedMs: number, area: PanArea): { x: number; y: number } {
  const travelX = PAN_OVERHANG.x * area.width * area.pixelRatio;
  const travelY = PAN_OVERHANG.y * area.height * area.pixelRatio;
  const steps = Math.round(Math.max(travelX, travelY) / PAN_STEP_DEVICE_PIXELS);
  if (steps === 0) return { x: 0, y: 0 };
  const progress = Math.round(panProgress(elapsedMs) * steps) / steps;
  return { x: Math.round(progress * travelX), y: Math.round(progress * travelY) };
}

const LEG_MS = PAN_PERIOD_MS / 2;

/**
 * The first moment after `elapsedMs` at which the image takes its next step. Within a
 * leg the pan only moves one way, so the first change is found by bisection; when the rest of
 * this leg changes nothing (the image already stands at its end), the search goes on in the next
 * leg, and a window too small to pan at all waits for a leg's end.
 */
export function nextStepAt(elapsedMs: number, area: PanArea): number {
  const now = panOffset(elapsedMs, area);
  const differs = (at: number) => {
    const then = panOffset(at, area);
    return then.x !== now.x || then.y !== now.y;
  };
  let same = elapsedMs;
  let legEnd = (Math.floor(elapsedMs / LEG_MS) + 1) * LEG_MS;
  if (!differs(legEnd)) {
    same = legEnd;
    legEnd += LEG_MS;
    if (!differs(legEnd)) return same;
  }
  let changed = legEnd;
  while (changed - same > 1) {
    const middle = (same + changed) / 2;
    if (differs(middle)) changed = middle;
    else same = middle;
  }
  return changed;
}

const REDUCED_MOTION = "(prefers-reduced-motion: reduce)";

/** Whether the system asks for reduced motion, following its changes. */
export function usePrefersReducedMotion(): boolean {
  const [reduced, setReduced] = useState(() => globalThis.matchMedia?.(REDUCED_MOTION).matches ?? false);
  useEffect(() => {
    const query = globalThis.matchMedia?.(REDUCED_MOTION);
    if (!query) return;
    const follow = () => setReduced(query.matches);
    follow();
    query.addEventListener("change", follow);
    return () => query.removeEventListener("change", follow);
  }, []);
  return reduced;
}

/**
 * The pan's own clock: the time it has run, which stands still while it is paused, so that a
 * pan paused half-way goes on from where it stood.
 */
export class PanClock {
  private banked = 0;
  private runningSince: number | null = null;

  /** Time the pan has run up to `now`, in milliseconds. */
  elapsed(now: number): number {
    return this.banked + (this.runningSince === null ? 0 : now - this.runningSince);
  }

  resume(now: number): void {
    if (this.runningSince === null) this.runningSince = now;
  }

  pause(now: number): void {
    if (this.runningSince === null) return;
    this.banked += now - this.runningSince;
    this.runningSince = null;
  }
}

/**
 * Whether the user has the hub's window in front of them: the page is shown (not minimised,
 * not on another workspace) and its window has the focus. The web view tells the page both:
 * `visibilitychange` when the window is hidden or shown, and `blur` and `focus` on the page's
 * window when its toplevel loses or gains the focus.
 */
export function useWindowActive(): boolean {
  const [active, setActive] = useState(() => documentShown() && document.hasFocus());
  useEffect(() => {
    let focused = document.hasFocus();
    const follow = () => setActive(documentShown() && focused);
    const focus = () => {
      focused = true;
      follow();
    };
    const blur = () => {
      focused = false;
      follow();
    };
    follow();
    window.addEventListener("focus", focus);
    window.addEventListener("blur", blur);
    document.addEventListener("visibilitychange", follow);
    return () => {
      window.removeEventListener("focus", focus);
      window.removeEventListener("blur", blur);
      document.removeEventListener("visibilitychange", follow);
    };
  }, []);
  return active;
}

function documentShown(): boolean {
  return document.visibilityState !== "hidden";
}

/**
 * Moves `image` (a layer 175 % by 250 % of `frame`) across the frame while `enabled`, by
 * setting its transform once per step of movement rather than on every frame: the image
 * travels a few pixels a second, and each step costs the window a new frame. While the window
 * is not `active` the image holds still where it stands, and goes on from there once the window
 * is active again: a window nobody looks at spends nothing on its backdrop. Starts from the
 * top-left each time it is switched on; switched off, the image stands at the top-left.
 *
 * The image's `data-pan` tells an onlooker (the end-to-end tests) what the pan does: "moving",
 * "held" once no further step can land, or "off".
 */
export function useBackgroundPan(
  frame: RefObject<HTMLElement | null>,
  image: RefObject<HTMLElement | null>,
  enabled: boolean,
  active: boolean,
): void {
  const clock = useRef(new PanClock());
  useEffect(() => {
    const layer = image.current;
    if (!layer) return;
    if (!enabled) {
      clock.current = new PanClock();
      layer.style.transform = "";
      layer.dataset.pan = "off";
      return;
    }
    if (!active) return;
    const pan = clock.current;
    pan.resume(performance.now());
    let timer: ReturnType<typeof setTimeout> | undefined;
    const area = (): PanArea => ({
      width: frame.current?.clientWidth ?? 0,
      height: frame.current?.clientHeight ?? 0,
      pixelRatio: globalThis.devicePixelRatio || 1,
    });
    const step = () => {
      clearTimeout(timer);
      const elapsed = pan.elapsed(performance.now());
      const current = area();
      const { x, y } = panOffset(elapsed, current);
      layer.style.transform = `translate(${-x / current.pixelRatio}px, ${-y / current.pixelRatio}px)`;
      timer = setTimeout(step, Math.max(1, nextStepAt(elapsed, current) - elapsed));
    };
    layer.dataset.pan = "moving";
    step();
    const resized = new ResizeObserver(() => step());
    if (frame.current) resized.observe(frame.current);
    return () => {
      clearTimeout(timer);
      resized.disconnect();
      pan.pause(performance.now());
      layer.dataset.pan = "held";
    };
  }, [frame, image, enabled, active]);
}
