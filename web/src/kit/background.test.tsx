import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { AppBackground, BACKGROUND_STORAGE_KEY, BackgroundSettings, DEFAULT_BACKGROUNDS, readStoredBackground } from "./background";
import { PAN_PERIOD_MS, panOffset } from "./background-pan";

const stored = () => JSON.parse(localStorage.getItem(BACKGROUND_STORAGE_KEY) ?? "null");
const backdrop = () => screen.getByTestId("app-background");
const image = () => screen.getByTestId("app-background-image");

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
    expect(image().getAttribute("src")).toBe(DEFAULT_BACKGROUNDS.default);
    expect(localStorage.getItem(BACKGROUND_STORAGE_KEY)).toBe('{"key":"default","animated":true}');
  });

  it("restores a stored choice: the second image, still and centred", () => {
    localStorage.setItem(BACKGROUND_STORAGE_KEY, '{"key":"option2","animated":false}');
    render(<AppBackground>page</AppBackground>);
    expect(backdrop().dataset.background).toBe("option2");
    expect(backdrop().className).toContain("app-background-still");
    expect(image().getAttribute("src")).toBe(DEFAULT_BACKGROUNDS.option2);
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

describe("background pan", () => {
  // jsdom lays nothing out: the frame the image pans across gets the hub window's size.
  const size = { clientWidth: 450, clientHeight: 850 };
  let reducedMotion: { matches: boolean; listeners: Set<() => void> };
  // What the web view tells the page of its window: whether it has the focus, and whether it
  // is shown (a minimised window's page is hidden).
  let windowFocused: boolean;

  beforeEach(() => {
    vi.useFakeTimers();
    for (const [name, value] of Object.entries(size))
      vi.spyOn(HTMLElement.prototype, name as keyof typeof size, "get").mockReturnValue(value);
    reducedMotion = { matches: false, listeners: new Set() };
    windowFocused = true;
    vi.spyOn(document, "hasFocus").mockImplementation(() => windowFocused);
    vi.spyOn(window, "matchMedia").mockImplementation(
      (query: string) =>
        ({
          media: query,
          get matches() {
            return query === "(prefers-reduced-motion: reduce)" && reducedMotion.matches;
          },
          addEventListener: (_type: string, listener: () => void) => reducedMotion.listeners.add(listener),
          removeEventListener: (_type: string, listener: () => void) => reducedMotion.listeners.delete(listener),
        }) as unknown as MediaQueryList,
    );
  });

  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
    delete (document as { visibilityState?: unknown }).visibilityState;
  });

  const setReducedMotion = (matches: boolean) =>
    act(() => {
      reducedMotion.matches = matches;
      for (const listener of reducedMotion.listeners) listener();
    });
  const setWindowFocused = (focused: boolean) =>
    act(() => {
      windowFocused = focused;
      window.dispatchEvent(new FocusEvent(focused ? "focus" : "blur"));
    });
  const setWindowShown = (shown: boolean) =>
    act(() => {
      Object.defineProperty(document, "visibilityState", { value: shown ? "visible" : "hidden", configurable: true });
      document.dispatchEvent(new Event("visibilitychange"));
    });
  const advance = (ms: number) => act(() => vi.advanceTimersByTime(ms));
  const at = (elapsed: number) => {
    const { x, y } = panOffset(elapsed, { width: 450, height: 850, pixelRatio: 1 });
    return `translate(${-x}px, ${-y}px)`;
  };

  it("moves the image towards the far corner and back, one step at a time", () => {
    render(<AppBackground>page</AppBackground>);
    expect(image().style.transform).toBe("translate(0px, 0px)");
    advance(PAN_PERIOD_MS / 4 + 1_000);
    expect(image().style.transform).toBe(at(PAN_PERIOD_MS / 4 + 1_000));
    // The far corner: 75 % of the width and 150 % of the height past the window.
    advance(PAN_PERIOD_MS / 4 - 1_000);
    expect(image().style.transform).toBe("translate(-338px, -1275px)");
    expect(vi.getTimerCount()).toBe(1);
    advance(PAN_PERIOD_MS / 2);
    expect(image().style.transform).toBe("translate(0px, 0px)");
  });

  it("stands still under reduced motion, whatever the stored flag says, and moves again when it is lifted", () => {
    reducedMotion.matches = true;
    render(<AppBackground>page</AppBackground>);
    expect(backdrop().dataset.animated).toBe("true");
    advance(PAN_PERIOD_MS / 4);
    expect(image().style.transform).toBe("");
    expect(vi.getTimerCount()).toBe(0);

    setReducedMotion(false);
    advance(20_000);
    expect(image().style.transform).toBe(at(20_000));
    setReducedMotion(true);
    expect(image().style.transform).toBe("");
    expect(vi.getTimerCount()).toBe(0);
  });

  it("stops, covering the window, when the settings switch it off", () => {
    render(
      <AppBackground>
        <BackgroundSettings />
      </AppBackground>,
    );
    advance(PAN_PERIOD_MS / 4);
    expect(image().style.transform).not.toBe("translate(0px, 0px)");
    act(() => screen.getByRole("switch", { name: "Animate background" }).click());
    advance(1_000);
    expect(backdrop().className).toContain("app-background-still");
    expect(image().style.transform).toBe("");
    expect(image().dataset.pan).toBe("off");
    expect(vi.getTimerCount()).toBe(0);
    expect(stored()).toEqual({ key: "default", animated: false });
  });

  it.each<[string, (away: boolean) => void]>([
    ["has not the focus", (away) => setWindowFocused(!away)],
    ["is hidden (minimised, on another workspace)", (away) => setWindowShown(!away)],
  ])("holds still where it stands while the window %s, and goes on from there", (_name, setAway) => {
    render(<AppBackground>page</AppBackground>);
    advance(20_000);
    const stoodAt = image().style.transform;
    expect(stoodAt).toBe(at(20_000));
    expect(stoodAt).not.toBe("translate(0px, 0px)");
    expect(image().dataset.pan).toBe("moving");

    setAway(true);
    expect(vi.getTimerCount()).toBe(0);
    expect(image().dataset.pan).toBe("held");
    advance(60_000);
    expect(image().style.transform).toBe(stoodAt);

    setAway(false);
    expect(image().dataset.pan).toBe("moving");
    expect(image().style.transform).toBe(stoodAt);
    advance(10_000);
    expect(image().style.transform).toBe(at(30_000));
  });

  it("in a window that opens without the focus, waits at the start until the window is focused", () => {
    windowFocused = false;
    render(<AppBackground>page</AppBackground>);
    advance(PAN_PERIOD_MS / 4);
    expect(image().style.transform).toBe("");
    expect(vi.getTimerCount()).toBe(0);
    setWindowFocused(true);
    expect(image().style.transform).toBe("translate(0px, 0px)");
    advance(20_000);
    expect(image().style.transform).toBe(at(20_000));
  });

  it("switched off while the window is away, starts again from the start once it is back", () => {
    render(
      <AppBackground>
        <BackgroundSettings />
      </AppBackground>,
    );
    advance(20_000);
    setWindowFocused(false);
    const toggle = () => act(() => screen.getByRole("switch", { name: "Animate background" }).click());
    toggle();
    expect(image().style.transform).toBe("");
    toggle();
    expect(backdrop().className).toContain("app-background-animated");
    advance(5_000);
    expect(image().style.transform).toBe("");
    expect(vi.getTimerCount()).toBe(0);
    setWindowFocused(true);
    expect(image().style.transform).toBe("translate(0px, 0px)");
    advance(20_000);
    expect(image().style.transform).toBe(at(20_000));
  });
});
