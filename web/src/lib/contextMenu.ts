// A desktop window shows no browser menu (Back, Forward, Reload) on a right click; text
// fields keep their editing menu (cut, copy, paste).

const TEXT_INPUT_TYPES = new Set(["text", "search", "email", "url", "tel", "password", "number"]);

/** Whether a right click at `target` keeps the web view's editing menu. */
export function keepsEditingMenu(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  const field = target.closest('input, textarea, [contenteditable]:not([contenteditable="false"])');
  if (field instanceof HTMLTextAreaElement) return !field.disabled;
  if (field instanceof HTMLInputElement) return !field.disabled && TEXT_INPUT_TYPES.has(field.type);
  return field !== null;
}

/** Keeps the web view's own menu away from everything but text fields; returns the undo. */
export function suppressBrowserMenu(target: Window = window): () => void {
  const onContextMenu = (event: Event) => {
    if (!keepsEditingMenu(event.target)) event.preventDefault();
  };
  // Captured before any part of the page can stop the event on its way.
  target.addEventListener("contextmenu", onContextMenu, { capture: true });
  return () => target.removeEventListener("contextmenu", onContextMenu, { capture: true });
}
