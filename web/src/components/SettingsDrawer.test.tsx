import { QueryClient } from "@tanstack/react-query";
import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { StrictMode } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";

import App from "@/App";
import { deferred, installFakeNative, Rejection, type FakeNative } from "@/test/fakeNative";

let native: FakeNative;

// Matches the element whose own text is exactly this, blanks and no-break spaces as they are.
const exactly = (text: string) => (_content: string, element: Element | null) =>
  element?.childNodes.length === 1 && element.textContent === text;

beforeEach(() => {
  native = installFakeNative();
  native.on("get_apps", () => [{ id: "quennet", display_name: "Quennet", description: "d" }]);
  native.on("get_app_status", () => ({ installed: true, installed_version: "1.0.0", installer_kind: "macapp" }));
  native.on("get_system_diagnostics", () => ({ os: "linux", arch: "x86_64" }));
  native.on("plugin:app-utilities|get_app_version", () => "0.5.2");
  native.on("plugin:app-utilities|check_for_update", () => ({ version: "0.6.0" }));
});

function renderPage() {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <StrictMode>
      <App client={client} />
    </StrictMode>,
  );
}

async function openSettings(user: ReturnType<typeof userEvent.setup>) {
  await user.click(screen.getByRole("button", { name: "Settings" }));
  return screen.findByRole("dialog", { name: "Settings" });
}

describe("settings drawer", () => {
  it("shows the version and the update, and checks before and after the version is known", async () => {
    const user = userEvent.setup();
    renderPage();
    const info = await openSettings(user);
    await waitFor(() => expect(within(info).getByText("Version: 0.5.2")).toBeTruthy());
    await waitFor(() => expect(within(info).getByText("Update available · 0.6.0")).toBeTruthy());
    expect(native.callsOf("plugin:app-utilities|check_for_update")).toHaveLength(2);
  });

  it("says so when the running version is the latest", async () => {
    native.on("plugin:app-utilities|check_for_update", () => ({ version: "0.5.2" }));
    const user = userEvent.setup();
    renderPage();
    const info = await openSettings(user);
    await waitFor(() => expect(native.callsOf("plugin:app-utilities|check_for_update")).toHaveLength(2));
    await waitFor(() => expect(within(info).getByText("You’re on the latest version.")).toBeTruthy());
  });

  const LATEST = "You’re on the latest version.";
  const CHECK_FAILED = "Couldn’t check for updates.";
  const unreachable = () => new Rejection("error sending request for url (https://127.0.0.1:9/latest.json)");

  // The console, silenced and counted from now on.
  const quietConsole = () => vi.spyOn(console, "error").mockImplementation(() => {}).mockClear();
  // `count` checks have failed so far: the provider has logged each failure.
  const checksFailed = (count: number) =>
    waitFor(() =>
      expect(vi.mocked(console.error).mock.calls.filter(([text]) => text === "Error checking for updates:")).toHaveLength(count),
    );

  async function closeSettings(user: ReturnType<typeof userEvent.setup>) {
    await user.click(screen.getByRole("button", { name: "Close settings" }));
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Settings" })).toBeNull());
  }

  it("says the check failed when the update server cannot be reached, and checks again at the next opening", async () => {
    quietConsole();
    native.on("plugin:app-utilities|check_for_update", unreachable);
    const user = userEvent.setup();
    renderPage();
    await checksFailed(2);
    let info = await openSettings(user);
    expect(await within(info).findByText(CHECK_FAILED)).toBeTruthy();
    expect(native.callsOf("plugin:app-utilities|check_for_update")).toHaveLength(3);
    expect(within(info).queryByText(LATEST)).toBeNull();
    expect(within(info).queryByRole("button", { name: "Update now" })).toBeNull();
    expect(within(info).getByText("Version: 0.5.2")).toBeTruthy();
    // The opening checked again, and that check failed too.
    await checksFailed(3);
    expect(within(info).getByText(CHECK_FAILED)).toBeTruthy();

    // Reachable again: the next opening finds the update; once found, opening checks no more.
    native.on("plugin:app-utilities|check_for_update", () => ({ version: "0.6.0" }));
    await closeSettings(user);
    info = await openSettings(user);
    expect(await within(info).findByText("Update available · 0.6.0")).toBeTruthy();
    expect(within(info).queryByText(CHECK_FAILED)).toBeNull();
    expect(within(info).getByRole("button", { name: "Update now" })).toBeTruthy();
    await closeSettings(user);
    await openSettings(user);
    expect(native.callsOf("plugin:app-utilities|check_for_update")).toHaveLength(4);
  });

  it("takes a check that answers again after a failure as the answer", async () => {
    quietConsole();
    native.on("plugin:app-utilities|check_for_update", unreachable);
    const user = userEvent.setup();
    renderPage();
    await checksFailed(2);
    native.on("plugin:app-utilities|check_for_update", () => null);
    const info = await openSettings(user);
    expect(native.callsOf("plugin:app-utilities|check_for_update")).toHaveLength(3);
    expect(await within(info).findByText(LATEST)).toBeTruthy();
    expect(within(info).queryByText(CHECK_FAILED)).toBeNull();
  });

  // The two start-up checks (before and after the version is known), answered in either order.
  it.each<[string, "found" | "none" | "failed", "found" | "none" | "failed", "first" | "second", string]>([
    ["both fail", "failed", "failed", "first", CHECK_FAILED],
    ["the older one fails late, after the newer found nothing", "failed", "none", "second", LATEST],
    ["the newer one fails after the older found nothing", "none", "failed", "first", CHECK_FAILED],
    ["the newer one fails after the older found an update", "found", "failed", "first", "Update available · 0.6.0"],
  ])("start-up checks where %s", async (_name, first, second, answeredFirst, shown) => {
    quietConsole();
    const answers = [deferred<unknown>(), deferred<unknown>()];
    const checks = () => native.callsOf("plugin:app-utilities|check_for_update");
    native.on("plugin:app-utilities|check_for_update", () => answers[checks().length - 1].promise);
    const settle = (index: number, outcome: "found" | "none" | "failed") =>
      act(async () => {
        if (outcome === "failed") answers[index].resolve(unreachable());
        else answers[index].resolve(outcome === "found" ? { version: "0.6.0" } : null);
      });
    const user = userEvent.setup();
    renderPage();
    const info = await openSettings(user);
    await waitFor(() => expect(checks()).toHaveLength(2));
    const order: [number, typeof first][] =
      answeredFirst === "first" ? [[0, first], [1, second]] : [[1, second], [0, first]];
    for (const [index, outcome] of order) await settle(index, outcome);
    await waitFor(() => expect(within(info).getByText(shown)).toBeTruthy());
    for (const other of [LATEST, CHECK_FAILED].filter((text) => text !== shown))
      expect(within(info).queryByText(other)).toBeNull();
  });

  it("runs an update with progress that survives closing the drawer, then offers the restart", async () => {
    const update = deferred<unknown>();
    native.on("plugin:app-utilities|download_and_install_update", () => update.promise);
    native.on("plugin:app-utilities|restart_app", () => null);
    const user = userEvent.setup();
    renderPage();
    let info = await openSettings(user);
    await user.click(await within(info).findByRole("button", { name: "Update now" }));
    const call = native.callsOf("plugin:app-utilities|download_and_install_update")[0];
    expect(within(info).getByRole("button", { name: "Updating…" })).toHaveProperty("disabled", true);
    act(() => native.send(call, { type: "downloading", payload: { downloaded: 10, total: 0 } }));
    expect(within(info).getByText(exactly("Downloading update: \u00a00%"))).toBeTruthy();
    act(() => native.send(call, { type: "downloading", payload: { downloaded: 1, total: 4 } }));
    await user.click(screen.getByRole("button", { name: "Close settings" }));
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Settings" })).toBeNull());
    act(() => native.send(call, { type: "downloading", payload: { downloaded: 2, total: 4 } }));
    info = await openSettings(user);
    expect(within(info).getByText(exactly("Downloading update: \u00a050%"))).toBeTruthy();
    act(() => native.send(call, { type: "finished" }));
    expect(within(info).getByText(exactly("Downloading update: \u00a0100%"))).toBeTruthy();
    // Downloaded but not yet verified and installed: no restart yet.
    expect(within(info).queryByRole("button", { name: "Restart app" })).toBeNull();
    await act(async () => update.resolve("success"));
    expect(await within(info).findByText("Update downloaded. Restart to apply.")).toBeTruthy();
    expect(within(info).queryByRole("button", { name: /Update now/ })).toBeNull();
    // A message of the finished run changes nothing.
    act(() => native.send(call, { type: "downloading", payload: { downloaded: 1, total: 4 } }));
    expect(within(info).getByText("Update downloaded. Restart to apply.")).toBeTruthy();
    await user.click(within(info).getByRole("button", { name: "Restart app" }));
    expect(native.callsOf("plugin:app-utilities|restart_app")).toHaveLength(1);
  });

  it("offers the restart on a successful answer even when the finished message got lost", async () => {
    const update = deferred<unknown>();
    native.on("plugin:app-utilities|download_and_install_update", () => update.promise);
    const user = userEvent.setup();
    renderPage();
    const info = await openSettings(user);
    await user.click(await within(info).findByRole("button", { name: "Update now" }));
    const call = native.callsOf("plugin:app-utilities|download_and_install_update")[0];
    act(() => native.send(call, { type: "downloading", payload: { downloaded: 3, total: 4 } }));
    expect(within(info).getByText(exactly("Downloading update: \u00a075%"))).toBeTruthy();
    await act(async () => update.resolve("success"));
    expect(await within(info).findByRole("button", { name: "Restart app" })).toBeTruthy();
    expect(within(info).getByText("Update downloaded. Restart to apply.")).toBeTruthy();
  });

  it("offers the update again, and no restart, when the native check finds nothing after all", async () => {
    native.on("plugin:app-utilities|download_and_install_update", () => "noUpdateAvailable");
    const user = userEvent.setup();
    renderPage();
    const info = await openSettings(user);
    await user.click(await within(info).findByRole("button", { name: "Update now" }));
    await waitFor(() => expect(native.callsOf("plugin:app-utilities|download_and_install_update")).toHaveLength(1));
    const again = await within(info).findByRole("button", { name: "Update now" });
    expect(again).toHaveProperty("disabled", false);
    expect(within(info).queryByRole("button", { name: "Restart app" })).toBeNull();
    expect(within(info).queryByText("Update downloaded. Restart to apply.")).toBeNull();
    expect(within(info).queryByText(/Downloading update:/)).toBeNull();
    expect(within(info).queryByText(/Update failed/)).toBeNull();
  });

  it("shows a failed update and offers it again", async () => {
    native.on("plugin:app-utilities|download_and_install_update", () => new Rejection("signature mismatch"));
    vi.spyOn(console, "error").mockImplementation(() => {});
    const user = userEvent.setup();
    renderPage();
    const info = await openSettings(user);
    await user.click(await within(info).findByRole("button", { name: "Update now" }));
    expect(await within(info).findByText("Update failed: signature mismatch")).toBeTruthy();
    expect(within(info).getByRole("button", { name: "Update now" })).toBeTruthy();
    const lines = (console.error as unknown as { mock: { calls: unknown[][] } }).mock.calls.map((c) => c[0]);
    expect(lines).toContain("downloadAndInstallUpdate(): Error downloading and installing update:");
    expect(lines).toContain("Error downloading and installing update:");
  });
});

describe("feedback form", () => {
  it("validates on Save, keeps the dialog open, and Escape closes only the feedback dialog", async () => {
    const user = userEvent.setup();
    renderPage();
    await openSettings(user);
    await user.click(screen.getByRole("button", { name: "Report bug/feature" }));
    const dialog = await screen.findByRole("dialog", { name: "Bugs/Features Submission" });
    const href = location.href;
    await user.click(within(dialog).getByRole("button", { name: "Save" }));
    expect(within(dialog).getByText("Title is required")).toBeTruthy();
    expect(within(dialog).getByText("Message is required")).toBeTruthy();
    expect(location.href).toBe(href);
    // Enter in a field submits the form without leaving the page.
    await user.type(within(dialog).getByLabelText("Title"), "Crash{Enter}");
    expect(location.href).toBe(href);
    expect(screen.getByRole("dialog", { name: "Bugs/Features Submission" })).toBeTruthy();

    await user.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Bugs/Features Submission" })).toBeNull());
    expect(screen.getByRole("dialog", { name: "Settings" })).toBeTruthy();
  });

  it("keeps a half-typed report and its messages across closing the drawer", async () => {
    const user = userEvent.setup();
    renderPage();
    await openSettings(user);
    await user.click(screen.getByRole("button", { name: "Report bug/feature" }));
    let dialog = await screen.findByRole("dialog", { name: "Bugs/Features Submission" });
    await user.type(within(dialog).getByLabelText("Title"), "Half a thought");
    await user.click(within(dialog).getByRole("button", { name: "Save" }));
    expect(within(dialog).getByText("Message is required")).toBeTruthy();
    await user.click(within(dialog).getByRole("button", { name: "Dismiss" }));
    await user.click(screen.getByRole("button", { name: "Close settings" }));
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Settings" })).toBeNull());

    await openSettings(user);
    await user.click(screen.getByRole("button", { name: "Report bug/feature" }));
    dialog = await screen.findByRole("dialog", { name: "Bugs/Features Submission" });
    expect((within(dialog).getByLabelText("Title") as HTMLInputElement).value).toBe("Half a thought");
    expect(within(dialog).getByText("Message is required")).toBeTruthy();
  });

  it("disables the contact fields until the box is ticked and limits the title", async () => {
    const user = userEvent.setup();
    renderPage();
    await openSettings(user);
    await user.click(screen.getByRole("button", { name: "Report bug/feature" }));
    const dialog = await screen.findByRole("dialog", { name: "Bugs/Features Submission" });
    expect(within(dialog).getByLabelText("Name")).toHaveProperty("disabled", true);
    expect(within(dialog).getByLabelText("Email")).toHaveProperty("disabled", true);
    await user.click(within(dialog).getByRole("checkbox", { name: "If needed, may we contact you?" }));
    expect(within(dialog).getByLabelText("Name")).toHaveProperty("disabled", false);
    await user.type(within(dialog).getByLabelText("Title"), "x".repeat(40));
    expect((within(dialog).getByLabelText("Title") as HTMLInputElement).value).toHaveLength(35);
  });
});

describe("diagnostics text", () => {
  it("is the system record followed by every application's status", async () => {
    const { gatherDiagnostics } = await import("@/lib/diagnostics");
    native.on("get_apps", () => [
      { id: "quennet", display_name: "Q", description: "" },
      { id: "brassel", display_name: "B", description: "" },
    ]);
    native.on("get_app_status", ({ appId }) =>
      appId === "quennet" ? { installed: true, installed_version: "1.2.0", installer_kind: "macapp" } : { installed: false },
    );
    await expect(gatherDiagnostics()).resolves.toBe(
      '{"os":"linux","arch":"x86_64","apps":[{"id":"quennet","installed":true,"version":"1.2.0","installerKind":"macapp"},{"id":"brassel","installed":false,"version":null,"installerKind":null}]}',
    );
  });
});
