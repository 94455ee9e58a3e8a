import { getAppStatus, getApps, getSystemDiagnostics } from "@/lib/commands";

/** The native diagnostics record followed by the install status of every catalogue entry. */
export async function gatherDiagnostics(): Promise<string> {
  const system = await getSystemDiagnostics();
  const apps = await getApps();
  const statuses = await Promise.all(apps.map((app) => getAppStatus(app.id)));
  return JSON.stringify({
    ...system,
    apps: apps.map((app, index) => ({
      id: app.id,
      installed: statuses[index].installed,
      version: statuses[index].installed_version ?? null,
      installerKind: statuses[index].installer_kind ?? null,
    })),
  });
}
