import { QueryClient } from "@tanstack/react-query";
import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { StrictMode } from "react";
import { beforeEach, describe, expect, it } from "vitest";

import App from "@/App";
import { deferred, installFakeNative, type FakeNative } from "@/test/fakeNative";
import type { AppStatus } from "@/lib/types";

// The way of the keys through the page: whatever a key opened, Escape gives the focus back to
// the control that opened it, and a drawer opened with a key takes the focus itself.

const RELEASE = "https://downloads.example.invalid/latest.json";

let native: FakeNative;
let statuses: Record<string, AppStatus>;

beforeEach(() => {
  native = installFakeNative();
  statuses = { quennet: { installed: true, installed_version: "1.2.0" } };
  native.on("get_apps", () => [
    { id: "quennet", display_name: "Quennet", description: "Tides.", updater_latest_json_url: RELEASE, updater_pubkey: "k" },
    { id: "brassel", display_name: "Brassel", description: "Gears.", updater_latest_json_url: RELEASE, updater_pubkey: "k" },
  ]);
  native.on("get_app_status", ({ appId }) => statuses[appId as string] ?? { installed: false });
  native.on("fetch_app_channel_info", () => ({ version: "1.3.0" }));
  native.on("get_system_diagnostics", () => ({ os: "linux", arch: "x86_64" }));
  native.on("plugin:app-utilities|get_app_version", () => "0.5.2");
  native.on("plugin:app-utilities|check_for_update", () => null);
});

async function renderLoadedPage() {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <StrictMode>
      <App client={client} />
    </StrictMode>,
  );
  await screen.findByRole("button", { name: "Details of Quennet" });
  await screen.findByRole("button", { name: "Download Brassel" });
}

/** Focuses `opener` and presses Enter on it; gives the dialog it opened once the focus is in it. */
async function openWithEnter(user: ReturnType<typeof userEvent.setup>, opener: HTMLElement, dialogName: string) {
  act(() => opener.focus());
  expect(document.activeElement).toBe(opener);
  await user.keyboard("{Enter}");
  const dialog = await screen.findByRole("dialog", { name: dialogName });
  await waitFor(() => expect(dialog.contains(document.activeElement)).toBe(true));
  return dialog;
}

async function escapeUntilGone(user: ReturnType<typeof userEvent.setup>, name: string) {
  await user.keyboard("{Escape}");
  await waitFor(() => expect(screen.queryByRole("dialog", { name })).toBeNull());
}

describe("the keyboard's way", () => {
  it.each([
    ["an installed application's menu button", "Details of Quennet", "Quennet"],
    ["a download button", "Download Brassel", "Brassel"],
  ])("a details dialog opened with Enter on %s gives the focus back to it on Escape", async (_what, button, dialogName) => {
    const user = userEvent.setup();
    await renderLoadedPage();
    const opener = screen.getByRole("button", { name: button });
    await openWithEnter(user, opener, dialogName);

    await escapeUntilGone(user, dialogName);
    expect(document.activeElement).toBe(opener);
  });

  it("gives the focus to the menu button that took the download button's place while the dialog was open", async () => {
    const install = deferred<unknown>();
    native.on("install_or_update", () => install.promise);
    const user = userEvent.setup();
    await renderLoadedPage();
    const dialog = await openWithEnter(user, screen.getByRole("button", { name: "Download Brassel" }), "Brassel");
    await user.click(within(dialog).getByRole("button", { name: "Install" }));
    statuses.brassel = { installed: true, installed_version: "1.3.0" };
    await act(async () => install.resolve({ installed: true }));
    // Behind the open dialog the page is hidden from the accessibility tree.
    const menuButton = await screen.findByRole("button", { name: "Details of Brassel", hidden: true });

    await escapeUntilGone(user, "Brassel");
    expect(document.activeElement).toBe(menuButton);
  });

  it("moves the focus into the settings drawer opened with Enter and back to Settings on Escape", async () => {
    const user = userEvent.setup();
    await renderLoadedPage();
    const settings = screen.getByRole("button", { name: "Settings" });
    const drawer = await openWithEnter(user, settings, "Settings");
    expect(document.activeElement).toBe(within(drawer).getByRole("button", { name: "Close settings" }));
    // The next key stays in the drawer rather than going on through the page behind it.
    await user.tab();
    expect(drawer.contains(document.activeElement)).toBe(true);

    await escapeUntilGone(user, "Settings");
    expect(document.activeElement).toBe(settings);
  });

  it("gives the focus back to the feedback button when the form closes, then to Settings when the drawer does", async () => {
    const user = userEvent.setup();
    await renderLoadedPage();
    const settings = screen.getByRole("button", { name: "Settings" });
    const drawer = await openWithEnter(user, settings, "Settings");
    const report = within(drawer).getByRole("button", { name: "Report bug/feature" });
    await openWithEnter(user, report, "Bugs/Features Submission");

    await escapeUntilGone(user, "Bugs/Features Submission");
    expect(document.activeElement).toBe(report);
    await escapeUntilGone(user, "Settings");
    expect(document.activeElement).toBe(settings);
  });
});
