import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";

import { AppBackground, BACKGROUND_STORAGE_KEY, BackgroundSettings, DEFAULT_BACKGROUNDS, readStoredBackground } from "./background";

const stored = () => JSON.parse(localStorage.getItem(BACKGROUND_STORAGE_KEY) ?? "null");
const backdrop = () => screen.getByTestId("app-background");

describe("stored background choice", () => {
  it.each<[string, string | null, object]>([
    ["nothing", null, {}],
    ["empty text", "", {}],
    ["not JSON", "{oops", {}],
    ["JSON null", "null", {}],
    ["a number key", '{"key":3,"animated":false}', { animated: false }],
    ["a text flag", '{"key":"option2","animated":"no"}', { key: "option2" }],
    ["both", '{"key":"option2","animated":false}', { key: "option2", animated: false }],
  ])("%s", (_name, text, expected) => {
    if (text !== null) localStorage.setItem(BACKGROUND_STORAGE_KEY, text);
    expect(readStoredBackground(BACKGROUND_STORAGE_KEY)).toEqual(expected);
  });
});

describe("AppBackground", () => {
  it("starts on the first background, animated, and stores that choice", () => {
    render(<AppBackground>page</AppBackground>);
    expect(backdrop().dataset.background).toBe("default");
    expect(backdrop().className).toContain("app-background-animated");
    expect(backdrop().style.backgroundImage).toContain(DEFAULT_BACKGROUNDS.default);
    expect(localStorage.getItem(BACKGROUND_STORAGE_KEY)).toBe('{"key":"default","animated":true}');
  });

  it("restores a stored choice: the second image, still and centred", () => {
    localStorage.setItem(BACKGROUND_STORAGE_KEY, '{"key":"option2","animated":false}');
    render(<AppBackground>page</AppBackground>);
    expect(backdrop().dataset.background).toBe("option2");
    expect(backdrop().className).toContain("app-background-still");
    expect(backdrop().style.backgroundImage).toContain(DEFAULT_BACKGROUNDS.option2);
  });

  it.each(['{"key":"gone","animated":true}', "{oops", '{"key":7}'])("falls back to the defaults from %s and stores them", (text) => {
    localStorage.setItem(BACKGROUND_STORAGE_KEY, text);
    render(<AppBackground>page</AppBackground>);
    expect(backdrop().dataset.background).toBe("default");
    expect(stored()).toEqual({ key: "default", animated: true });
  });

  it("refuses an empty set of backgrounds", () => {
    expect(() => render(<AppBackground backgrounds={{}} />)).toThrow("AppBackground requires at least one background.");
  });

  it("switches image and movement from the settings, and stores each change", async () => {
    const user = userEvent.setup();
    render(
      <AppBackground>
        <BackgroundSettings />
      </AppBackground>,
    );
    const second = screen.getByRole("button", { name: "Background option2" });
    expect(screen.getByRole("button", { name: "Background default" }).getAttribute("aria-pressed")).toBe("true");
    await user.click(second);
    expect(second.getAttribute("aria-pressed")).toBe("true");
    expect(stored()).toEqual({ key: "option2", animated: true });

    expect(screen.getByText("On")).toBeTruthy();
    await user.click(screen.getByRole("switch", { name: "Animate background" }));
    expect(screen.getByText("Off")).toBeTruthy();
    expect(backdrop().className).toContain("app-background-still");
    expect(stored()).toEqual({ key: "option2", animated: false });
  });

  it("keeps working when storage refuses writes", () => {
    const original = Storage.prototype.setItem;
    Storage.prototype.setItem = () => {
      throw new Error("quota");
    };
    try {
      act(() => {
        render(<AppBackground>page</AppBackground>);
      });
      expect(backdrop().dataset.background).toBe("default");
    } finally {
      Storage.prototype.setItem = original;
    }
  });
});
