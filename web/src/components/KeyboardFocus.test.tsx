import { QueryClient } from "@tanstack/react-query";
import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { StrictMode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import App from "@/App";
import { deferred, installFakeNative, Rejection, type FakeNative } from "@/test/fakeNative";
import type { AppEntry, AppStatus } from "@/lib/types";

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
  // Every card's status is in: its buttons are the ones it keeps.
  await waitFor(() => {
    const cards = [...document.querySelectorAll<HTMLElement>('[data-testid="app-card"]')];
    expect(cards.length).toBeGreaterThan(0);
    expect(cards.every((card) => card.dataset.statusLoaded === "true")).toBe(true);
  });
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

/** The loaded page with an install (or update) that answers when the test says, and the dialog
 * opened with Enter on `opener`. */
async function dialogWithHeldInstall(user: ReturnType<typeof userEvent.setup>, opener: string, dialogName: string) {
  const install = deferred<unknown>();
  native.on("install_or_update", () => install.promise);
  await renderLoadedPage();
  const dialog = await openWithEnter(user, screen.getByRole("button", { name: opener }), dialogName);
  return { install, dialog };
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
    const user = userEvent.setup();
    const { install, dialog } = await dialogWithHeldInstall(user, "Download Brassel", "Brassel");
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

// Where the keys go on once an action started with Enter has ended: a control in the same dialog
// or place, never one that removes something, the page's body or the dialog's box.
describe("the focus when an action ends", () => {
  // The web view takes the focus from a control that is disabled, as the focus fixup rule of
  // HTML says; jsdom leaves it there. Here too the focus goes to the body. (jsdom's blur() passes
  // over a control that cannot have the focus: it is blurred as it was a moment before.)
  let fixup: MutationObserver;
  beforeEach(() => {
    fixup = new MutationObserver(() => {
      const active = document.activeElement;
      if (!(active instanceof HTMLButtonElement) || !active.disabled) return;
      active.disabled = false;
      active.blur();
      active.disabled = true;
    });
    fixup.observe(document, { subtree: true, attributes: true, attributeFilter: ["disabled"] });
  });
  afterEach(() => {
    fixup.disconnect();
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  });

  async function pressEnterOn(user: ReturnType<typeof userEvent.setup>, control: HTMLElement) {
    act(() => control.focus());
    expect(document.activeElement).toBe(control);
    await user.keyboard("{Enter}");
  }

  const focusedName = () => {
    const active = document.activeElement;
    if (active === null || active === document.body) return "(the body)";
    if (active.getAttribute("role") === "dialog") return "(the dialog's box)";
    return active.getAttribute("aria-label") ?? active.textContent;
  };

  it("an install ends on Locate, not on the Uninstall in Install's place, in view below the new path row", async () => {
    const user = userEvent.setup();
    const { install, dialog } = await dialogWithHeldInstall(user, "Download Brassel", "Brassel");
    await pressEnterOn(user, within(dialog).getByRole("button", { name: "Install" }));
    expect(within(dialog).getByRole("button", { name: "Downloading…" })).toHaveProperty("disabled", true);
    expect(focusedName()).toBe("(the body)");
    // What is scrolled into view once the path row is there.
    const pathRow = () => within(dialog).queryByRole("button", { name: /^Installed path: / });
    const scrolledBelowPath: string[] = [];
    vi.spyOn(Element.prototype, "scrollIntoView").mockImplementation(function (this: Element) {
      if (pathRow() !== null) scrolledBelowPath.push(this.textContent ?? "");
    });

    // The status that says installed comes once the focus has found its place.
    const installedStatus = deferred<AppStatus>();
    native.on("get_app_status", ({ appId }) => (appId === "brassel" ? installedStatus.promise : statuses[appId as string]));
    await act(async () => install.resolve({ installed: true }));
    await waitFor(() => expect(focusedName()).toBe("Locate"));
    expect(scrolledBelowPath).toEqual([]);

    await act(async () => installedStatus.resolve({ installed: true, installed_version: "1.3.0", install_path: "/Applications/Brassel.app" }));
    await within(dialog).findByRole("button", { name: "Uninstall" });
    expect(pathRow()).not.toBeNull();
    expect(focusedName()).toBe("Locate");
    expect(scrolledBelowPath).toContain("Locate");
  });

  it("an update ends on Locate, not on the dialog's box that the Update button leaves when it goes", async () => {
    const user = userEvent.setup();
    const { install: update, dialog } = await dialogWithHeldInstall(user, "Details of Quennet", "Quennet");
    await pressEnterOn(user, await within(dialog).findByRole("button", { name: "Update" }));

    statuses.quennet = { installed: true, installed_version: "1.3.0" };
    await act(async () => update.resolve({ installed: true }));
    await within(dialog).findByText("1.3.0 · Up to date");
    await waitFor(() => expect(within(dialog).queryByRole("button", { name: "Update" })).toBeNull());
    expect(focusedName()).toBe("Locate");
  });

  it("a failed install gives the focus back to Install, to try again", async () => {
    const user = userEvent.setup();
    const { install, dialog } = await dialogWithHeldInstall(user, "Download Brassel", "Brassel");
    const button = within(dialog).getByRole("button", { name: "Install" });
    await pressEnterOn(user, button);
    await waitFor(() => expect(focusedName()).toBe("(the body)"));

    await act(async () => install.resolve(new Rejection("artifact signature verification failed")));
    await screen.findByTestId("install-error");
    await waitFor(() => expect(button).toHaveProperty("disabled", false));
    expect(document.activeElement).toBe(button);
  });

  /** In the open settings drawer: the feedback form opened with Enter on its button, filled in
   * and saved with Enter on Save; the feedback service answers when the test says. */
  async function feedbackSavedWithEnter(user: ReturnType<typeof userEvent.setup>) {
    const answer = deferred<Response>();
    vi.stubGlobal("fetch", () => answer.promise);
    const form = await openWithEnter(user, screen.getByRole("button", { name: "Report bug/feature" }), "Bugs/Features Submission");
    await user.type(within(form).getByLabelText("Title"), "Crash");
    await user.type(within(form).getByLabelText("Message"), "It crashed.");
    const save = within(form).getByRole("button", { name: "Save" });
    await pressEnterOn(user, save);
    await within(form).findByRole("button", { name: "Submitting..." });
    return { answer, form, save };
  }

  it("a Save the feedback service does not take gives the focus back to Save", async () => {
    const user = userEvent.setup();
    await renderLoadedPage();
    await openWithEnter(user, screen.getByRole("button", { name: "Settings" }), "Settings");
    const { answer, form, save } = await feedbackSavedWithEnter(user);
    expect(focusedName()).toBe("(the body)");

    await act(async () => answer.resolve(new Response("", { status: 500, statusText: "Internal Server Error" })));
    await within(form).findByRole("button", { name: "Save" });
    expect(document.activeElement).toBe(save);
  });

  it("an uninstall in All ends on Locate, not on the Install that takes Uninstall's place", async () => {
    native.on("uninstall_app", () => {
      statuses.quennet = { installed: false };
      return null;
    });
    vi.spyOn(window, "confirm").mockReturnValue(true);
    const user = userEvent.setup();
    await renderLoadedPage();
    const dialog = await openWithEnter(user, screen.getByRole("button", { name: "Details of Quennet" }), "Quennet");
    await pressEnterOn(user, within(dialog).getByRole("button", { name: "Uninstall" }));
    await within(dialog).findByRole("button", { name: "Install" });
    expect(focusedName()).toBe("Locate");
  });

  it("a status that comes late and says installed takes the focus from Install to Locate, not to Uninstall", async () => {
    const late = deferred<AppStatus>();
    native.on("get_app_status", ({ appId }) => (appId === "brassel" ? late.promise : statuses[appId as string]));
    const user = userEvent.setup();
    render(
      <StrictMode>
        <App client={new QueryClient({ defaultOptions: { queries: { retry: false } } })} />
      </StrictMode>,
    );
    // Until its status is in, the card offers the download button.
    const dialog = await openWithEnter(user, await screen.findByRole("button", { name: "Download Brassel" }), "Brassel");
    act(() => within(dialog).getByRole("button", { name: "Install" }).focus());

    await act(async () => late.resolve({ installed: true, installed_version: "1.3.0" }));
    await within(dialog).findByRole("button", { name: "Uninstall" });
    expect(focusedName()).toBe("Locate");
  });

  // The hub's own update, started with Enter on "Update now", which is disabled while it runs.
  // A successful one replaces the button with the restart offer; the focus does not go to
  // "Restart app" by itself, which ends the hub and whatever it is doing, but to the next
  // control of the same card. When it fails, or finds nothing to install after all, "Update now"
  // is there again to try once more.
  /** The loaded page with an update of the hub on offer, the settings drawer opened with Enter on
   * Settings, and an update run started with Enter on "Update now" that answers when the test
   * says. */
  async function drawerWithHeldUpdate(user: ReturnType<typeof userEvent.setup>) {
    native.on("plugin:app-utilities|check_for_update", () => ({ version: "0.6.0" }));
    const update = deferred<unknown>();
    native.on("plugin:app-utilities|download_and_install_update", () => update.promise);
    await renderLoadedPage();
    const settings = screen.getByRole("button", { name: "Settings" });
    const drawer = await openWithEnter(user, settings, "Settings");
    await pressEnterOn(user, await within(drawer).findByRole("button", { name: "Update now" }));
    await within(drawer).findByRole("button", { name: "Updating…" });
    return { update, settings, drawer };
  }

  it.each<[string, unknown, string | null, string]>([
    ["a successful update", "success", "Update downloaded. Restart to apply.", "Report bug/feature"],
    ["a failed update", new Rejection("signature mismatch"), "Update failed: signature mismatch", "Update now"],
    ["an update that finds nothing to install after all", "noUpdateAvailable", null, "Update now"],
  ])("%s started with Enter in the settings drawer leaves the focus in the drawer's card", async (_what, answer, shown, expected) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { update, drawer } = await drawerWithHeldUpdate(userEvent.setup());
    expect(focusedName()).toBe("(the body)");

    await act(async () => update.resolve(answer));
    if (shown !== null) await within(drawer).findByText(shown);
    await waitFor(() => expect(within(drawer).queryByRole("button", { name: "Updating…" })).toBeNull());
    // The drawer's own way of keeping the focus inside it has had its turn.
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(focusedName()).toBe(expected);
    expect(drawer.contains(document.activeElement)).toBe(true);
  });

  it("an update that ends while the reopened settings drawer has the focus on its close button leaves it there", async () => {
    const user = userEvent.setup();
    const { update, settings } = await drawerWithHeldUpdate(user);
    await escapeUntilGone(user, "Settings");
    const drawer = await openWithEnter(user, settings, "Settings");
    const close = within(drawer).getByRole("button", { name: "Close settings" });
    expect(document.activeElement).toBe(close);

    await act(async () => update.resolve("success"));
    await within(drawer).findByRole("button", { name: "Restart app" });
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(document.activeElement).toBe(close);
  });

  it.each([
    ["the middle card", "brassel", "Details of Lumaro"],
    ["the last card", "lumaro", "Details of Brassel"],
  ])("an uninstall in the Installed tab of %s gives the focus to the card beside it", async (_which, removed, expected) => {
    await uninstallEachInTheInstalledTab([removed], [expected]);
  });

  it("uninstalling every card in the Installed tab leaves the focus on All", async () => {
    await uninstallEachInTheInstalledTab(["quennet", "brassel", "lumaro"], ["Details of Brassel", "Details of Lumaro", "All"]);
  });

  /** Three installed applications; in the Installed tab, each of `removed` is uninstalled with
   * Enter on its dialog's Uninstall, and the focus is then on the control of `expected`. */
  async function uninstallEachInTheInstalledTab(removed: string[], expected: string[]) {
    const names: Record<string, string> = { quennet: "Quennet", brassel: "Brassel", lumaro: "Lumaro" };
    native.on("get_apps", () =>
      Object.entries(names).map(([id, name]): AppEntry => ({ id, display_name: name, description: "d", updater_latest_json_url: RELEASE, updater_pubkey: "k" })),
    );
    for (const id of Object.keys(names)) statuses[id] = { installed: true, installed_version: "1.3.0" };
    native.on("uninstall_app", ({ appId }) => {
      statuses[appId as string] = { installed: false };
      return null;
    });
    vi.spyOn(window, "confirm").mockReturnValue(true);
    const user = userEvent.setup();
    await renderLoadedPage();
    await user.click(screen.getByRole("button", { name: "Installed" }));

    const seen: string[] = [];
    for (const id of removed) {
      const dialog = await openWithEnter(user, screen.getByRole("button", { name: `Details of ${names[id]}` }), names[id]);
      await pressEnterOn(user, within(dialog).getByRole("button", { name: "Uninstall" }));
      await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
      await waitFor(() => expect(screen.queryByRole("button", { name: `Details of ${names[id]}` })).toBeNull());
      // The dialog's own way back to the button that opened it has had its turn.
      await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
      seen.push(focusedName() ?? "");
    }
    expect(seen).toEqual(expected);
  }

  // An action whose dialog the user closed with Escape while it ran: the focus is back on the
  // card's button that opened the dialog, and when the action ends that button makes way for
  // the other one (the download button for the menu button after an install, the other way
  // round after an uninstall in All). The focus goes on from the button in its place.
  it("an install that ends after Escape closed its dialog leaves the focus on the card's menu button", async () => {
    const user = userEvent.setup();
    const { install, dialog } = await dialogWithHeldInstall(user, "Download Brassel", "Brassel");
    await pressEnterOn(user, within(dialog).getByRole("button", { name: "Install" }));
    await escapeUntilGone(user, "Brassel");
    expect(focusedName()).toBe("Download Brassel");

    statuses.brassel = { installed: true, installed_version: "1.3.0" };
    await act(async () => install.resolve({ installed: true }));
    await screen.findByRole("button", { name: "Details of Brassel" });
    expect(focusedName()).toBe("Details of Brassel");
  });

  it("an uninstall in All that ends after Escape closed its dialog leaves the focus on the card's download button", async () => {
    const uninstall = deferred<unknown>();
    native.on("uninstall_app", () => uninstall.promise);
    vi.spyOn(window, "confirm").mockReturnValue(true);
    const user = userEvent.setup();
    await renderLoadedPage();
    const dialog = await openWithEnter(user, screen.getByRole("button", { name: "Details of Quennet" }), "Quennet");
    await pressEnterOn(user, within(dialog).getByRole("button", { name: "Uninstall" }));
    await escapeUntilGone(user, "Quennet");
    expect(focusedName()).toBe("Details of Quennet");

    statuses.quennet = { installed: false };
    await act(async () => uninstall.resolve(null));
    await screen.findByRole("button", { name: "Download Quennet" });
    expect(focusedName()).toBe("Download Quennet");
  });

  // Two actions that end while the user is in another dialog: neither moves the focus behind
  // the dialog in front, where the keys would go on through a page hidden under its overlay.
  it("an uninstall that ends while another dialog runs an update leaves the focus in that dialog", async () => {
    native.on("get_apps", () =>
      ["Quennet", "Brassel", "Lumaro"].map((name): AppEntry => ({ id: name.toLowerCase(), display_name: name, description: "d", updater_latest_json_url: RELEASE, updater_pubkey: "k" })),
    );
    statuses.brassel = { installed: true, installed_version: "1.2.0" };
    statuses.lumaro = { installed: true, installed_version: "1.3.0" };
    const uninstall = deferred<unknown>();
    native.on("uninstall_app", () => uninstall.promise);
    const update = deferred<unknown>();
    native.on("install_or_update", () => update.promise);
    vi.spyOn(window, "confirm").mockReturnValue(true);
    const user = userEvent.setup();
    await renderLoadedPage();
    await user.click(screen.getByRole("button", { name: "Installed" }));
    const quennet = await openWithEnter(user, screen.getByRole("button", { name: "Details of Quennet" }), "Quennet");
    await pressEnterOn(user, within(quennet).getByRole("button", { name: "Uninstall" }));
    await escapeUntilGone(user, "Quennet");
    const brassel = await openWithEnter(user, screen.getByRole("button", { name: "Details of Brassel" }), "Brassel");
    await pressEnterOn(user, within(brassel).getByRole("button", { name: "Update" }));
    await waitFor(() => expect(focusedName()).toBe("(the body)"));

    statuses.quennet = { installed: false };
    await act(async () => uninstall.resolve(null));
    await waitFor(() => expect(screen.queryByRole("button", { name: "Details of Quennet", hidden: true })).toBeNull());
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(focusedName()).toBe("(the body)");

    statuses.brassel = { installed: true, installed_version: "1.3.0" };
    await act(async () => update.resolve({ installed: true }));
    await waitFor(() => expect(within(brassel).queryByRole("button", { name: "Update" })).toBeNull());
    await waitFor(() => expect(focusedName()).toBe("Locate"));
    expect(brassel.contains(document.activeElement)).toBe(true);
  });

  it("a hub update that ends while the feedback form saves leaves the focus in the form", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const user = userEvent.setup();
    const { update, drawer } = await drawerWithHeldUpdate(user);
    const { answer, form, save } = await feedbackSavedWithEnter(user);

    await act(async () => update.resolve("success"));
    await within(drawer).findByText("Update downloaded. Restart to apply.");
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(focusedName()).toBe("(the body)");

    await act(async () => answer.resolve(new Response("", { status: 500, statusText: "Internal Server Error" })));
    await within(form).findByRole("button", { name: "Save" });
    expect(document.activeElement).toBe(save);
  });
});
