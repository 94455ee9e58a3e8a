import { useMemo, useState } from "react";

import { useFocusAfterAction } from "@/hooks/useFocusAfterAction";
import { CheckboxField, Textarea, TextField } from "@/kit/fields";
import { EMPTY_DRAFT, feedbackDocument, submitFeedback, type FeedbackDraft } from "@/kit/feedback";
import { FormDialog } from "@/kit/form-dialog";
import { toast } from "@/kit/toaster";
import { emailFormat, maxLength, required, requiredWhen, useFormValidation } from "@/kit/use-form-validation";

export const TITLE_LIMIT = 35;
export const MESSAGE_LIMIT = 2000;
export const NAME_LIMIT = 35;

/** The typed report and its messages; kept by the owner so that they outlive the form. */
export interface FeedbackState {
  draft: FeedbackDraft;
  setDraft: (update: (draft: FeedbackDraft) => FeedbackDraft) => void;
  open: boolean;
  setOpen: (open: boolean) => void;
}

export function useFeedbackState(): FeedbackState {
  const [draft, setDraftState] = useState<FeedbackDraft>(EMPTY_DRAFT);
  const [open, setOpen] = useState(false);
  return { draft, setDraft: setDraftState, open, setOpen };
}

export interface FeedbackFormProps {
  appName: string;
  appVersion: string;
  platform: string;
  diagnostics?: string;
  state: FeedbackState;
  errors: Record<string, string>;
  validate: () => boolean;
  resetValidation: () => void;
}

export function useFeedbackValidation(draft: FeedbackDraft) {
  const fields = useMemo(
    () => [
      { name: "title", value: draft.title, validators: [required("Title"), maxLength("Title", TITLE_LIMIT)] },
      { name: "body", value: draft.body, validators: [required("Message"), maxLength("Message", MESSAGE_LIMIT)] },
      { name: "name", value: draft.name, validators: [requiredWhen("Name", draft.canContact), maxLength("Name", NAME_LIMIT)] },
      { name: "email", value: draft.email, validators: [requiredWhen("Email", draft.canContact), emailFormat("Email")] },
    ],
    [draft],
  );
  return useFormValidation(fields);
}

const errorLine = (message: string | undefined) =>
  message === undefined ? null : <p className="text-sm text-red-400">{message}</p>;

export function FeedbackForm({ appName, appVersion, platform, diagnostics, state, errors, validate, resetValidation }: FeedbackFormProps) {
  const { draft, setDraft, open, setOpen } = state;
  const [submitting, setSubmitting] = useState(false);
  const returnFocus = useFocusAfterAction();
  const set = (patch: Partial<FeedbackDraft>) => setDraft((current) => ({ ...current, ...patch }));

  // `pressed` is the Save button when it was pressed; a save started with Enter in a field leaves
  // the focus in the field. Save is disabled while the report is on its way, which takes the
  // focus from it: when the report is not accepted, the focus is given back to it, to try again.
  const save = async (pressed: HTMLElement | null) => {
    if (submitting) return;
    if (!validate()) return;
    setSubmitting(true);
    try {
      const outcome = await submitFeedback(feedbackDocument(draft, { appName, appVersion, platform, diagnostics }));
      if (outcome.ok) {
        toast.success("Successfully submitted. Thank you!");
        resetValidation();
        setDraft(() => EMPTY_DRAFT);
        setOpen(false);
      } else {
        toast.error(`There was an issue with your submission: ${outcome.reason}`);
        returnFocus([pressed], pressed);
      }
    } finally {
      setSubmitting(false);
    }
  };

  return (
    <FormDialog
      btnLabel="Report bug/feature"
      title="Bugs/Features Submission"
      description="Are you running into an issue or have an idea that would improve this product? If so, please feel free to submit a new bug/feature report!"
      open={open}
      onOpenChange={setOpen}
      footer
      leftBtnTxt="Dismiss"
      rightBtnTxt={submitting ? "Submitting..." : "Save"}
      rightBtnDisabled={submitting}
      rightBtnFunc={(event) => {
        // Saving keeps the dialog open; it closes only once the report is accepted.
        event.preventDefault();
        void save(event.currentTarget);
      }}
      onSubmit={() => void save(null)}
      content={
        <div className="flex flex-col gap-3">
          <TextField
            id="title"
            label="Title"
            value={draft.title}
            maxLength={TITLE_LIMIT}
            invalid={errors.title !== undefined}
            onValueChange={(title) => set({ title })}
          />
          {errorLine(errors.title)}
          <div className="rounded-2xl border border-white/10 bg-black/20 p-5">
            <Textarea
              aria-label="Message"
              className="h-50"
              value={draft.body}
              maxLength={MESSAGE_LIMIT}
              placeholder="Please be as specific and thorough as possible. If submitting a bug, please describe the events that led to this issue."
              onChange={(event) => set({ body: event.target.value })}
            />
            {errorLine(errors.body)}
          </div>
          <CheckboxField
            id="can-contact"
            name="can-contact"
            checked={draft.canContact}
            onCheckedChange={(canContact) => set({ canContact })}
            label="If needed, may we contact you?"
          />
          <TextField
            id="name"
            label="Name"
            value={draft.name}
            maxLength={NAME_LIMIT}
            disabled={!draft.canContact}
            invalid={errors.name !== undefined}
            onValueChange={(name) => set({ name })}
          />
          {errorLine(errors.name)}
          <TextField
            id="email"
            type="email"
            label="Email"
            value={draft.email}
            disabled={!draft.canContact}
            invalid={errors.email !== undefined}
            onValueChange={(email) => set({ email })}
          />
          {errorLine(errors.email)}
        </div>
      }
    />
  );
}
