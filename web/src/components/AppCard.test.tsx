import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { AppCard, type AppCardProps } from "@/components/AppCard";
import type { AppEntry } from "@/lib/types";

const app: AppEntry = {
  id: "quennet",
  display_name: "Quennet",
  description: "Tides and moons, for every harbour you name.",
  updater_latest_json_url: "https://downloads.example.invalid/latest.json",
  updater_pubkey: "k",
  icon: "/icons/quennet.svg",
};

const resolved = () => Promise.resolve();
const props: AppCardProps = {
  app,
  remoteLoading: false,
  remoteError: null,
  updateAvailable: false,
  isLoading: false,
  canDownload: true,
  downloadInProgress: false,
  installButtonLabel: "Install",
  downloadPercent: null,
  onLaunchApp: resolved,
  onInstall: () => Promise.resolve(true),
  onUninstall: resolved,
  onSetInstallPath: resolved,
};

// A ResizeObserver that reports the sizes a test gives it, as layout would.
class ReportedSizes {
  static observers: ReportedSizes[] = [];
  private elements: Element[] = [];
  constructor(private readonly callback: ResizeObserverCallback) {
    ReportedSizes.observers.push(this);
  }
  observe(element: Element) {
    this.elements.push(element);
  }
  unobserve() {}
  disconnect() {
    this.elements = [];
  }
  static report(element: Element, height: number) {
    for (const observer of ReportedSizes.observers.filter((o) => o.elements.includes(element))) {
      const entry = { target: element, contentRect: { height } } as unknown as ResizeObserverEntry;
      observer.callback([entry], observer as unknown as ResizeObserver);
    }
  }
}

beforeEach(() => {
  ReportedSizes.observers = [];
  vi.stubGlobal("ResizeObserver", ReportedSizes);
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("a card's description", () => {
  it("is cut to the whole lines its room holds, and counted again when the room changes", () => {
    render(<AppCard {...props} />);
    const paragraph = screen.getByText(app.description);
    const room = paragraph.parentElement!;
    expect(paragraph.classList.contains("app-card-description")).toBe(true);
    // Not laid out yet: nothing is counted.
    expect(paragraph.style.getPropertyValue("--description-lines")).toBe("");
    paragraph.style.lineHeight = "21px";

    act(() => ReportedSizes.report(room, 84));
    expect(paragraph.style.getPropertyValue("--description-lines")).toBe("4");
    // The title takes a second line: less room below it.
    act(() => ReportedSizes.report(room, 59.5));
    expect(paragraph.style.getPropertyValue("--description-lines")).toBe("2");
  });
});
