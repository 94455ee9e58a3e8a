import { useEffect, useState } from "react";

/**
 * Whether the focus has no control to show it: it is on the page's body, on a control that was
 * disabled or taken away, or on the box of a dialog (where a dialog's focus trap puts a focus
 * whose control went away), or on `given`, a control that is about to change what it does.
 */
export function focusIsLost(given: Element | null = null): boolean {
  const active = document.activeElement;
  return (
    active === null ||
    active === document.body ||
    active === given ||
    !active.isConnected ||
    active.matches(":disabled") ||
    active.getAttribute("role") === "dialog"
  );
}

/**
 * Whether an open dialog stands in front of the element. A modal dialog hides what lies outside
 * it from assistive technology (aria-hidden on it), and the keys belong in the dialog: a focus
 * given to a control behind it would take the user out of the dialog they are in, to controls
 * under its overlay. An action that ends while another dialog is open leaves the focus there.
 */
export function isBehindAnOpenDialog(element: Element): boolean {
  return element.closest('[aria-hidden="true"]') !== null;
}

interface FocusReturn {
  candidates: (HTMLElement | null)[];
  startedBy: HTMLElement | null;
}

/**
 * Gives the focus a place once an action that a control started has ended. While the action
 * ran, its control may have been disabled or replaced, and the focus is then lost (see
 * `focusIsLost`; the control that started the action counts as lost too). The function it
 * gives takes the controls that may have the focus back, best first, and the control that
 * started the action: the first candidate still on the page takes the focus as soon as it is
 * enabled, if the focus is still lost then. A user who put the focus somewhere meanwhile keeps
 * it there, and nothing happens when the dialog has closed or another dialog has opened in front.
 *
 * The owner renders again when a control it waits for is enabled; the focus moves after that
 * render.
 */
export function useFocusAfterAction() {
  const [pending, setPending] = useState<FocusReturn | null>(null);
  useEffect(() => {
    if (pending === null) return;
    const target = pending.candidates.find((candidate) => candidate?.isConnected === true);
    if (target?.matches(":disabled")) return;
    setPending(null);
    if (target && focusIsLost(pending.startedBy) && !isBehindAnOpenDialog(target)) target.focus();
  });
  return (candidates: (HTMLElement | null)[], startedBy: HTMLElement | null) => setPending({ candidates, startedBy });
}
