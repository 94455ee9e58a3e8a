import { QueryClient } from "@tanstack/react-query";
import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { StrictMode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import App from "@/App";
import { deferred, installFakeNative, Rejection, type FakeNative } from "@/test/fakeNative";
import type { AppEntry, AppStatus } from "@/lib/types";

const RELEASE = "https://downloads.example.invalid/latest.json";

const catalogue: AppEntry[] = [
  { id: "quennet", display_name: "Quennet", description: "Tides and moons.", updater_latest_json_url: RELEASE, updater_pubkey: "k", icon: "/icons/quennet.svg" },
  { id: "brassel", display_name: "Brassel", description: "Gears.", updater_latest_json_url: RELEASE, updater_pubkey: "k", icon: "/icons/brassel.svg", early_access: true },
  { id: "lumaro", display_name: "Lumaro", description: "Stars.", updater_latest_json_url: RELEASE, updater_pubkey: "k", icon: "/icons/lumaro.svg" },
  { id: "tessina", display_name: "Tessina", description: "Soon.", updater_latest_json_url: RELEASE, updater_pubkey: "k", icon: "/icons/tessina.png", coming_soon: true },
  { id: "vrk", display_name: "VRK", description: "No releases.", updater_latest_json_url: "", icon: null },
];

let native: FakeNative;
let statuses: Record<string, AppStatus>;

function answerDefaults() {
  native.on("get_apps", () => catalogue);
  native.on("get_app_status", ({ appId }) => statuses[appId as string] ?? { installed: false });
  native.on("fetch_app_channel_info", () => ({ version: "1.3.0" }));
  native.on("get_system_diagnostics", () => ({ os: "linux", arch: "x86_64" }));
  native.on("plugin:app-utilities|get_app_version", () => "0.5.2");
  native.on("plugin:app-utilities|check_for_update", () => null);
}

beforeEach(() => {
  native = installFakeNative();
  statuses = { quennet: { installed: true, installed_version: "1.2.0", install_path: " /Applications/Quennet.app " } };
  answerDefaults();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function renderPage() {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return render(
    <StrictMode>
      <App client={client} />
    </StrictMode>,
  );
}

const card = (id: string) => document.querySelector<HTMLElement>(`[data-testid="app-card"][data-app-id="${id}"]`)!;

async function loaded() {
  await waitFor(() => expect(card("quennet")?.dataset.installed).toBe("true"));
  await waitFor(() => expect(native.callsOf("fetch_app_channel_info")).toHaveLength(3));
  await waitFor(() => expect(screen.getByText("Update")).toBeTruthy());
}

describe("start-up", () => {
  it("lists once, asks every status, and looks up each eligible latest release exactly once under StrictMode", async () => {
    renderPage();
    await loaded();
    await waitFor(() => expect(native.callsOf("get_system_diagnostics")).toHaveLength(1));
    const mainGetApps = native.calls.filter((call) => call.cmd === "get_apps");
    // One list for the catalogue and one for the diagnostics text.
    expect(mainGetApps).toHaveLength(2);
    const lookups = native.callsOf("fetch_app_channel_info").map((call) => call.args.appId);
    expect(lookups.sort()).toEqual(["brassel", "lumaro", "quennet"]);
    // Every status at least once from the start sequence and once for the diagnostics.
    for (const app of catalogue) {
      expect(native.callsOf("get_app_status").filter((call) => call.args.appId === app.id).length).toBe(2);
    }
  });

  it("draws cards by state", async () => {
    renderPage();
    await loaded();
    const quennet = within(card("quennet"));
    expect(quennet.getByRole("button", { name: "Open Quennet" })).toBeTruthy();
    expect(quennet.getByRole("button", { name: "Details of Quennet" })).toBeTruthy();
    expect(quennet.getByText("Update")).toBeTruthy(); // 1.2.0 installed, 1.3.0 released
    expect(within(card("brassel")).getByRole("button", { name: "Download Brassel" })).toBeTruthy();
    expect(within(card("brassel")).getByText("Early Access")).toBeTruthy();
    expect(within(card("tessina")).getByText("Coming Soon!")).toBeTruthy();
    expect(within(card("tessina")).queryByRole("button")).toBeNull();
    // Icons: the twin at rest, the full icon on hover; a PNG alone; a placeholder without icon.
    const quennetImages = card("quennet").querySelectorAll("img");
    expect([...quennetImages].map((img) => img.getAttribute("src"))).toEqual(["/icons/quennet_nobg.svg", "/icons/quennet.svg"]);
    expect([...card("tessina").querySelectorAll("img")].map((img) => img.getAttribute("src"))).toEqual(["/icons/tessina.png"]);
    expect(card("vrk").querySelector("img")!.getAttribute("src")).toMatch(/^data:image\/svg\+xml,/);
  });

  it("falls back to the full icon when the twin is missing", async () => {
    renderPage();
    await loaded();
    const twin = card("lumaro").querySelector("img")!;
    act(() => {
      twin.dispatchEvent(new Event("error"));
    });
    expect(card("lumaro").querySelector("img")!.getAttribute("src")).toBe("/icons/lumaro.svg");
  });

  it("reads the installed-only preference but always opens on All and stores false", async () => {
    localStorage.setItem("showOnlyInstalledApps", "true");
    renderPage();
    await loaded();
    expect(card("brassel")).toBeTruthy();
    expect(localStorage.getItem("showOnlyInstalledApps")).toBe("false");
    await userEvent.click(screen.getByRole("button", { name: "Installed" }));
    expect(card("brassel")).toBeNull();
    expect(localStorage.getItem("showOnlyInstalledApps")).toBe("true");
  });

  it("a failed list shows the banner and asks nothing else", async () => {
    native.on("get_apps", () => new Rejection("catalogue unavailable"));
    renderPage();
    await waitFor(() => expect(screen.getByTestId("general-error").textContent).toBe("Error: catalogue unavailable"));
    expect(native.callsOf("fetch_app_channel_info")).toHaveLength(0);
    expect(document.querySelectorAll('[data-testid="app-card"]')).toHaveLength(0);
  });

  it("keys duplicate ids apart", async () => {
    native.on("get_apps", () => [catalogue[1], catalogue[1]]);
    const errors = vi.spyOn(console, "error");
    renderPage();
    await waitFor(() => expect(document.querySelectorAll('[data-testid="app-card"]')).toHaveLength(2));
    expect(errors.mock.calls.flat().join(" ")).not.toMatch(/same key/);
  });

  it("a slow early status answer does not overwrite a newer one", async () => {
    const slow = deferred<AppStatus>();
    let first = true;
    native.on("get_app_status", ({ appId }) => {
      if (appId === "brassel" && first) {
        first = false;
        return slow.promise;
      }
      return statuses[appId as string] ?? { installed: false };
    });
    renderPage();
    // The diagnostics gathering asks again; answer the later call "installed" through a locate.
    native.on("select_install_path", () => "/opt/Brassel.app");
    statuses.brassel = { installed: true, installed_version: "1.3.0" };
    await waitFor(() => expect(card("brassel")).toBeTruthy());
    await userEvent.click(within(card("brassel")).getByRole("button", { name: "Download Brassel" }));
    await userEvent.click(await screen.findByRole("button", { name: "Locate" }));
    await waitFor(() => expect(card("brassel").dataset.installed).toBe("true"));
    await act(async () => slow.resolve({ installed: false }));
    expect(card("brassel").dataset.installed).toBe("true");
  });

  it("shows remote texts as text, never as markup", async () => {
    const hostile = '<img src=x onerror="window.__owned=1">';
    native.on("get_apps", () => [{ ...catalogue[1], display_name: hostile, description: hostile }]);
    native.on("fetch_app_channel_info", () => new Rejection(`installer said ${hostile}`));
    renderPage();
    await waitFor(() => expect(screen.getAllByText(hostile).length).toBeGreaterThan(0));
    await userEvent.click(screen.getByRole("button", { name: `Download ${hostile}` }));
    // The text may be cut into pieces where a line can break; the paragraph holds it whole.
    const failure = `Failed to check latest version: installer said ${hostile}`;
    await screen.findByText((_, element) => element?.tagName === "P" && element.textContent === failure);
    expect(document.querySelectorAll('img[src="x"]')).toHaveLength(0);
    expect((window as unknown as { __owned?: number }).__owned).toBeUndefined();
  });
});

describe("card and dialog", () => {
  it("launches from the card body and the open button, never from the menu button or inside the dialog", async () => {
    native.on("launch_app", () => null);
    renderPage();
    await loaded();
    const user = userEvent.setup();
    await user.click(within(card("quennet")).getByText("Tides and moons."));
    expect(native.callsOf("launch_app")).toHaveLength(1);
    await user.click(within(card("quennet")).getByRole("button", { name: "Open Quennet" }));
    expect(native.callsOf("launch_app")).toHaveLength(2);
    await user.click(within(card("quennet")).getByRole("button", { name: "Details of Quennet" }));
    const dialog = await screen.findByRole("dialog");
    expect(native.callsOf("launch_app")).toHaveLength(2);
    await user.click(within(dialog).getByText("Latest"));
    await user.click(within(dialog).getAllByText("Tides and moons.")[0]);
    expect(native.callsOf("launch_app")).toHaveLength(2);
    expect(within(dialog).getByText("1.3.0")).toBeTruthy();
    expect(within(dialog).getByRole("button", { name: "Installed path: /Applications/Quennet.app" })).toBeTruthy();
    expect(within(dialog).getByText("v1.2.0")).toBeTruthy();
    expect(within(dialog).getByText("Update available")).toBeTruthy();
    await user.click(within(dialog).getByRole("button", { name: "Close app details" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(native.callsOf("launch_app")).toHaveLength(2);
  });

  it("does nothing on a click of a card that is not installed", async () => {
    native.on("launch_app", () => null);
    renderPage();
    await loaded();
    await userEvent.click(within(card("brassel")).getByText("Gears."));
    expect(native.callsOf("launch_app")).toHaveLength(0);
  });

  it("installs with progress, ignores late messages, and polls until installed", async () => {
    const install = deferred<unknown>();
    native.on("install_or_update", () => install.promise);
    renderPage();
    await loaded();
    const user = userEvent.setup();
    await user.click(within(card("brassel")).getByRole("button", { name: "Download Brassel" }));
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByText("Installed to a custom location? Use Locate to find it.")).toBeTruthy();
    await user.click(within(dialog).getByRole("button", { name: "Install" }));
    const call = native.callsOf("install_or_update")[0];
    expect(call.args.appId).toBe("brassel");
    expect(String(call.args.progressChannel)).toMatch(/^__CHANNEL__:\d+$/);
    expect(within(dialog).getByRole("button", { name: "Downloading…" })).toBeTruthy();
    expect(within(dialog).getByText("0%")).toBeTruthy();

    const percent = () => within(dialog).getByText(/^\d+%$/).textContent;
    act(() => native.send(call, { state: "downloading", payload: { downloaded: 0, total: null } }));
    expect(percent()).toBe("0%");
    act(() => native.send(call, { state: "downloading", payload: { downloaded: 10, total: 0 } }));
    expect(percent()).toBe("0%");
    act(() => native.send(call, { state: "downloading", payload: { downloaded: 1, total: 8 } }));
    expect(percent()).toBe("13%");
    act(() => native.send(call, { state: "downloading", payload: { downloaded: 900, total: 100 } }));
    expect(percent()).toBe("100%");
    act(() => native.send(call, { state: "failed", payload: {} }));
    expect(percent()).toBe("100%");
    // Other dialogs are locked meanwhile; their Uninstall stays.
    statuses.brassel = { installed: true, installed_version: "1.3.0" };
    await act(async () => install.resolve({ installed: true }));
    await waitFor(() => expect(card("brassel").dataset.installed).toBe("true"));
    expect(within(dialog).getByRole("button", { name: "Uninstall" })).toBeTruthy();
    expect(within(dialog).getByText("1.3.0 · Up to date")).toBeTruthy();
    // A message from the finished run changes nothing.
    act(() => native.send(call, { state: "downloading", payload: { downloaded: 1, total: 2 } }));
    expect(within(dialog).queryByText(/^\d+%$/)).toBeNull();
  });

  it("shows a failed install in both banners; Dismiss removes the install banner and the other clears after 10 s", async () => {
    native.on("install_or_update", () =>
      new Rejection({ code: "state", diagnosticsPath: "/tmp/diag.log", message: "persistent state failed", retryable: false, stage: "verify" }),
    );
    renderPage();
    await loaded();
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    await user.click(within(card("brassel")).getByRole("button", { name: "Download Brassel" }));
    await user.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "Install" }));
    const installBanner = await screen.findByTestId("install-error");
    expect(installBanner.textContent).toContain("Error: persistent state failed");
    expect(installBanner.textContent).toContain("Diagnostics log: /tmp/diag.log");
    expect(screen.getByTestId("general-error").textContent).toBe("Error: persistent state failed");
    act(() => vi.advanceTimersByTime(10_001));
    expect(screen.queryByTestId("general-error")).toBeNull();
    expect(screen.getByTestId("install-error")).toBeTruthy();
    await user.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await user.click(screen.getByRole("button", { name: "Dismiss install error" }));
    expect(screen.queryByTestId("install-error")).toBeNull();
  });

  it("uninstall asks first; declining sends nothing", async () => {
    native.on("uninstall_app", () => {
      statuses.quennet = { installed: false };
      return null;
    });
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    renderPage();
    await loaded();
    const user = userEvent.setup();
    await user.click(within(card("quennet")).getByRole("button", { name: "Details of Quennet" }));
    await user.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "Uninstall" }));
    expect(confirm).toHaveBeenCalledWith("Are you sure you want to uninstall Quennet? This will run the system uninstaller on your machine.");
    expect(native.callsOf("uninstall_app")).toHaveLength(0);
    confirm.mockReturnValue(true);
    await user.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Uninstall" }));
    await waitFor(() => expect(card("quennet").dataset.installed).toBe("false"));
    expect(native.callsOf("uninstall_app")).toHaveLength(1);
  });

  it("locate: a cancelled choice asks no status; a failure shows its text and refreshes anyway", async () => {
    let answer: unknown = null;
    native.on("select_install_path", () => answer);
    renderPage();
    await loaded();
    const user = userEvent.setup();
    await user.click(within(card("brassel")).getByRole("button", { name: "Download Brassel" }));
    const dialog = await screen.findByRole("dialog");
    const before = native.callsOf("get_app_status").length;
    await user.click(within(dialog).getByRole("button", { name: "Locate" }));
    expect(native.callsOf("get_app_status")).toHaveLength(before);
    answer = new Rejection("select the application's .app bundle or executable");
    await user.click(within(dialog).getByRole("button", { name: "Locate" }));
    await waitFor(() => expect(native.callsOf("get_app_status")).toHaveLength(before + 1));
    expect(screen.getByTestId("general-error").textContent).toBe("Error: select the application's .app bundle or executable");
  });
});
