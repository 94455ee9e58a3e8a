// Layout places boxes on fractions of a pixel: a room measured for four lines can come out a
// hair short of them.
const LAYOUT_SLACK_PX = 0.5;

/**
 * How many whole lines of `lineHeight` pixels fit in `room` pixels: at least one, so that a
 * text is never hidden whole. Nothing when either measure is unusable (not laid out yet).
 */
export function linesThatFit(room: number, lineHeight: number): number | undefined {
  if (!(room > 0) || !(lineHeight > 0)) return undefined;
  return Math.max(1, Math.floor((room + LAYOUT_SLACK_PX) / lineHeight));
}

/** An element's line height in pixels; a "normal" one is taken as 1.2 times its font size. */
export function lineHeightOf(element: Element): number {
  const style = getComputedStyle(element);
  const lineHeight = parseFloat(style.lineHeight);
  return Number.isFinite(lineHeight) ? lineHeight : 1.2 * parseFloat(style.fontSize);
}
