/**
 * A file path cut into the pieces between which a line may break: each piece ends with its
 * separator, and the blanks inside a name are made non-breaking, so that a wrapped path breaks
 * after a "/" and never inside a folder or file name.
 */
export function pathLinePieces(path: string): string[] {
  return (path.match(/[^/]*\/|[^/]+$/g) ?? []).map((piece) => piece.replace(/ /g, "\u00a0"));
}
