/**
 * A file path cut after each separator: the pieces between which a wrapped path may break,
 * so that it never breaks inside a folder or file name.
 */
export function pathLinePieces(path: string): string[] {
  return path.match(/[^/]*\/|[^/]+$/g) ?? [];
}
