import type { AppChannelInfo, AppEntry, AppStatus } from "@/lib/types";

const nonEmpty = (text: string | null | undefined): text is string => typeof text === "string" && text.length > 0;

/** An installed copy with a known version whose latest release differs (plain text inequality). */
export function isUpdateAvailable(status: AppStatus | undefined, remote: AppChannelInfo | null | undefined): boolean {
  if (status?.installed !== true) return false;
  const installed = status.installed_version;
  const latest = remote?.version;
  return nonEmpty(installed) && nonEmpty(latest) && installed !== latest;
}

/** Whether the page looks up the latest release of this entry at all. */
export function wantsChannelInfo(app: AppEntry): boolean {
  return nonEmpty(app.updater_latest_json_url) && app.coming_soon !== true;
}

export function canDownload(app: AppEntry): boolean {
  return nonEmpty(app.updater_latest_json_url) && nonEmpty(app.updater_pubkey) && app.coming_soon !== true;
}

/** The background-free twin of an SVG icon: its first ".svg" becomes "_nobg.svg". */
export function nobgIconPath(icon: string): string {
  return icon.replace(".svg", "_nobg.svg");
}

/**
 * Whole-number download percentage, halves rounded up, or null when the message gives no
 * usable total (absent, not a number, or 0). Clamped to 0..100 so that a piece counted twice
 * or a wrong total cannot draw a bar past its end.
 */
export function percentOf(downloaded: unknown, total: unknown): number | null {
  if (typeof total !== "number" || !Number.isFinite(total) || total <= 0) return null;
  if (typeof downloaded !== "number" || !Number.isFinite(downloaded)) return null;
  const percent = Math.floor((downloaded / total) * 100 + 0.5);
  return Math.min(100, Math.max(0, percent));
}

/** Keeps a card's key unique when a catalogue lists one id twice. */
export function cardKeys(apps: readonly AppEntry[]): string[] {
  const seen = new Map<string, number>();
  return apps.map((app) => {
    const count = seen.get(app.id) ?? 0;
    seen.set(app.id, count + 1);
    return count === 0 ? app.id : `${app.id}#${count}`;
  });
}
