// Where reports go is fixed when the page is built (HUB_FEEDBACK_URL); the request goes to
// the root path of that address.
declare const __HUB_FEEDBACK_URL__: string;
export const FEEDBACK_URL: string = typeof __HUB_FEEDBACK_URL__ === "string" ? __HUB_FEEDBACK_URL__ : "";

/** A report that has not been answered by then counts as failed. */
export const FEEDBACK_TIMEOUT_MS = 20_000;

export interface FeedbackDocument {
  title: string;
  message: string;
  fields: { appName: string; appVersion: string; platform: string; name: string; email: string };
  diagnostics?: string;
}

export interface FeedbackDraft {
  title: string;
  body: string;
  name: string;
  email: string;
  canContact: boolean;
}

export const EMPTY_DRAFT: FeedbackDraft = { title: "", body: "", name: "", email: "", canContact: false };

export function feedbackDocument(
  draft: FeedbackDraft,
  about: { appName: string; appVersion: string; platform: string; diagnostics?: string },
): FeedbackDocument {
  return {
    title: draft.title,
    message: draft.body,
    fields: {
      appName: about.appName,
      appVersion: about.appVersion,
      platform: about.platform,
      // Contact details go only to a user who agreed to be contacted.
      name: draft.canContact ? draft.name : "",
      email: draft.canContact ? draft.email : "",
    },
    ...(about.diagnostics !== undefined ? { diagnostics: about.diagnostics } : {}),
  };
}

export type SubmitOutcome = { ok: true } | { ok: false; reason: string };

/** Posts the report; status 201 alone counts as accepted. */
export async function submitFeedback(
  document: FeedbackDocument,
  url: string = FEEDBACK_URL,
  timeoutMs: number = FEEDBACK_TIMEOUT_MS,
): Promise<SubmitOutcome> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(new Error(`no answer within ${timeoutMs / 1000} seconds`)), timeoutMs);
  try {
    const response = await fetch(url, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(document),
      signal: abort.signal,
    });
    if (response.status === 201) return { ok: true };
    return { ok: false, reason: response.statusText || String(response.status) };
  } catch (failure) {
    const reason = abort.signal.aborted ? abort.signal.reason : failure;
    return { ok: false, reason: String(reason) };
  } finally {
    clearTimeout(timer);
  }
}
