import { logger } from "@/lib/logger";
import { Channel, invoke } from "@/lib/native";
import type {
  AppChannelInfo,
  AppEntry,
  AppStatus,
  HubUpdate,
  InstallOperationState,
  SystemDiagnostics,
  UpdateProgressMessage,
} from "@/lib/types";

// The application's own commands, by their bare names.
export const getApps = () => invoke<AppEntry[]>("get_apps");
export const getAppStatus = (appId: string) => invoke<AppStatus>("get_app_status", { appId });
export const fetchAppChannelInfo = (appId: string) => invoke<AppChannelInfo>("fetch_app_channel_info", { appId });
export const installOrUpdate = (appId: string, progressChannel: Channel<InstallOperationState>) =>
  invoke<unknown>("install_or_update", { appId, progressChannel });
export const selectInstallPath = (appId: string) => invoke<string | null>("select_install_path", { appId });
export const uninstallApp = (appId: string) => invoke<unknown>("uninstall_app", { appId });
export const launchApp = (appId: string) => invoke<unknown>("launch_app", { appId });
export const getSystemDiagnostics = () => invoke<SystemDiagnostics>("get_system_diagnostics");

// The utilities plugin's commands: each failure is logged once here and passed on.
const PLUGIN = "plugin:app-utilities|";

async function logged<T>(call: () => Promise<T>, consoleText: string): Promise<T> {
  try {
    return await call();
  } catch (failure) {
    logger.error(consoleText, failure);
    throw failure;
  }
}

export const getAppVersion = () =>
  logged(() => invoke<string>(`${PLUGIN}get_app_version`), "get_app_version(): Error retrieving app version:");
export const checkForUpdate = () =>
  logged(() => invoke<HubUpdate | null>(`${PLUGIN}check_for_update`), "checkForUpdate(): Error checking for update:");
/** "success": downloaded, verified and installed; "noUpdateAvailable": nothing was downloaded. */
export type UpdateResult = "success" | "noUpdateAvailable";
export const downloadAndInstallUpdate = (progressChannel: Channel<UpdateProgressMessage>) =>
  logged(
    () => invoke<UpdateResult>(`${PLUGIN}download_and_install_update`, { progressChannel }),
    "downloadAndInstallUpdate(): Error downloading and installing update:",
  );
export const restartApp = () => logged(() => invoke<unknown>(`${PLUGIN}restart_app`), "Restart failed:");
