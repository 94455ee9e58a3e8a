import { describe, expect, it } from "vitest";

import { EMPTY_DRAFT, feedbackDocument, type FeedbackDraft } from "./feedback";
import { emailFormat, maxLength, required, requiredWhen, validateFields } from "./use-form-validation";

function feedbackErrors(patch: Partial<FeedbackDraft>) {
  const draft = { ...EMPTY_DRAFT, title: "Crash", body: "It crashed.", ...patch };
  return validateFields([
    { name: "title", value: draft.title, validators: [required("Title"), maxLength("Title", 35)] },
    { name: "body", value: draft.body, validators: [required("Message"), maxLength("Message", 2000)] },
    { name: "name", value: draft.name, validators: [requiredWhen("Name", draft.canContact), maxLength("Name", 35)] },
    { name: "email", value: draft.email, validators: [requiredWhen("Email", draft.canContact), emailFormat("Email")] },
  ]);
}

describe("feedback validation", () => {
  it.each<[string, Partial<FeedbackDraft>, Record<string, string>]>([
    ["title and message alone", {}, {}],
    ["blank title", { title: "   " }, { title: "Title is required" }],
    ["36-character title", { title: "x".repeat(36) }, { title: "Title must be 35 characters or fewer" }],
    ["35-character title", { title: "x".repeat(35) }, {}],
    ["empty message", { body: "" }, { body: "Message is required" }],
    ["2001-character message", { body: "y".repeat(2001) }, { body: "Message must be 2000 characters or fewer" }],
    ["ticked, nothing typed", { canContact: true }, { name: "Name is required", email: "Email is required" }],
    ["ticked, long name", { canContact: true, name: "n".repeat(36), email: "a@b.co" }, { name: "Name must be 35 characters or fewer" }],
    ["no dot after the at sign", { canContact: true, name: "A", email: "a@b" }, { email: "Email must be a valid email address" }],
    ["dot with a character each side", { canContact: true, name: "A", email: "a@b.c" }, {}],
    ["address with a blank", { canContact: true, name: "A", email: "a b@c.de" }, { email: "Email must be a valid email address" }],
    ["unticked with a bad address still checks the format", { email: "nope" }, { email: "Email must be a valid email address" }],
    ["everything wrong: first message of each field", { title: "", body: "", canContact: true }, {
      title: "Title is required",
      body: "Message is required",
      name: "Name is required",
      email: "Email is required",
    }],
  ])("%s", (_name, patch, expected) => {
    expect(feedbackErrors(patch)).toEqual(expected);
  });

  it("counts length in UTF-16 code units", () => {
    expect(feedbackErrors({ title: "😀".repeat(18) })).toEqual({ title: "Title must be 35 characters or fewer" });
  });
});

describe("feedback document", () => {
  const about = { appName: "Solmere Hub", appVersion: "0.5.2", platform: "Unknown" };

  it("has exactly title, message and fields, in order, untrimmed", () => {
    const document = feedbackDocument(
      { title: " Crash ", body: "It crashed.\n", name: "Ada", email: "ada@example.com", canContact: true },
      about,
    );
    expect(JSON.stringify(document)).toBe(
      '{"title":" Crash ","message":"It crashed.\\n","fields":{"appName":"Solmere Hub","appVersion":"0.5.2","platform":"Unknown","name":"Ada","email":"ada@example.com"}}',
    );
  });

  it("leaves out the contact details once the contact box is unticked", () => {
    const document = feedbackDocument({ title: "t", body: "b", name: "Ada", email: "ada@example.com", canContact: false }, about);
    expect(document.fields.name).toBe("");
    expect(document.fields.email).toBe("");
  });

  it("carries diagnostics only when given", () => {
    expect(feedbackDocument(EMPTY_DRAFT, { ...about, diagnostics: "d" }).diagnostics).toBe("d");
    expect("diagnostics" in feedbackDocument(EMPTY_DRAFT, about)).toBe(false);
  });
});
