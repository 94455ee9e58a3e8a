import { describe, expect, it } from "vitest";

import { canDownload, cardKeys, isUpdateAvailable, nobgIconPath, percentOf, wantsChannelInfo } from "./catalogue";
import type { AppEntry } from "./types";

const entry = (patch: Partial<AppEntry> = {}): AppEntry => ({
  id: "quennet",
  display_name: "Quennet",
  description: "",
  updater_latest_json_url: "https://example.invalid/latest.json",
  updater_pubkey: "key",
  ...patch,
});

describe("isUpdateAvailable", () => {
  it.each([
    ["same version", { installed: true, installed_version: "1.2.0" }, { version: "1.2.0" }, false],
    ["older latest still differs (text inequality)", { installed: true, installed_version: "1.2.0" }, { version: "1.1.9" }, true],
    ["newer latest", { installed: true, installed_version: "1.2.0" }, { version: "1.3.0" }, true],
    ["installed without version", { installed: true, installed_version: null }, { version: "1.3.0" }, false],
    ["installed with empty version", { installed: true, installed_version: "" }, { version: "1.3.0" }, false],
    ["not installed", { installed: false, installed_version: "1.2.0" }, { version: "1.3.0" }, false],
    ["failed lookup", { installed: true, installed_version: "1.2.0" }, null, false],
    ["lookup without version", { installed: true, installed_version: "1.2.0" }, { version: "" }, false],
  ])("%s", (_name, status, remote, expected) => {
    expect(isUpdateAvailable(status, remote)).toBe(expected);
  });

  it("no status is no update", () => {
    expect(isUpdateAvailable(undefined, { version: "1.0.0" })).toBe(false);
  });
});

describe("percentOf", () => {
  it.each([
    [0, 100, 0],
    [50, 100, 50],
    [1, 200, 1], // 0.5 rounds up
    [1, 3, 33],
    [2, 3, 67],
    [995, 1000, 100], // 99.5 rounds up
    [100, 100, 100],
    [150, 100, 100], // clamped
    [-5, 100, 0], // clamped
  ])("%d of %d is %d", (downloaded, total, expected) => {
    expect(percentOf(downloaded, total)).toBe(expected);
  });

  it.each([null, undefined, 0, -1, Number.NaN, "100"])("total %s gives no percentage", (total) => {
    expect(percentOf(10, total)).toBeNull();
  });
});

describe("catalogue entries", () => {
  it("looks up the latest release only with a release URL and not coming soon", () => {
    expect(wantsChannelInfo(entry())).toBe(true);
    expect(wantsChannelInfo(entry({ updater_latest_json_url: "" }))).toBe(false);
    expect(wantsChannelInfo(entry({ updater_latest_json_url: null }))).toBe(false);
    expect(wantsChannelInfo(entry({ coming_soon: true }))).toBe(false);
    expect(wantsChannelInfo(entry({ updater_pubkey: null }))).toBe(true);
  });

  it("downloads only with a release URL, a key and not coming soon", () => {
    expect(canDownload(entry())).toBe(true);
    expect(canDownload(entry({ updater_pubkey: "" }))).toBe(false);
    expect(canDownload(entry({ updater_pubkey: undefined }))).toBe(false);
    expect(canDownload(entry({ updater_latest_json_url: undefined }))).toBe(false);
    expect(canDownload(entry({ coming_soon: true }))).toBe(false);
  });

  it("names the background-free twin by its first .svg", () => {
    expect(nobgIconPath("/icons/quennet.svg")).toBe("/icons/quennet_nobg.svg");
    expect(nobgIconPath("/icons/a.svg.svg")).toBe("/icons/a_nobg.svg.svg");
  });

  it("keys cards uniquely when an id repeats", () => {
    const keys = cardKeys([entry(), entry({ id: "brassel" }), entry(), entry()]);
    expect(new Set(keys).size).toBe(4);
    expect(keys[0]).toBe("quennet");
    expect(keys[1]).toBe("brassel");
  });
});
