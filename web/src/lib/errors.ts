/** Display text of any rejection or thrown value. */
export function errorText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "object" && failure !== null && "message" in failure) {
    return String((failure as { message: unknown }).message);
  }
  return String(failure);
}

/** The diagnostics log path of an install failure, when it carries one. */
export function diagnosticsPathOf(failure: unknown): string | null {
  if (typeof failure === "object" && failure !== null && "diagnosticsPath" in failure) {
    const path = (failure as { diagnosticsPath: unknown }).diagnosticsPath;
    return typeof path === "string" ? path : null;
  }
  return null;
}
