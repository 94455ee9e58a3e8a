// The members of the native records that the page reads; everything else is ignored.

export interface AppEntry {
  id: string;
  display_name: string;
  description: string;
  updater_latest_json_url?: string | null;
  updater_pubkey?: string | null;
  icon?: string | null;
  coming_soon?: boolean;
  early_access?: boolean;
}

export interface AppStatus {
  installed: boolean;
  install_path?: string | null;
  installed_version?: string | null;
  installer_kind?: string | null;
}

export interface AppChannelInfo {
  version?: string | null;
}

export interface InstallErrorPayload {
  code?: string;
  message: string;
  diagnosticsPath?: string | null;
}

export type InstallOperationState =
  | { state: "downloading"; payload: { downloaded: number; total: number | null } }
  | { state: string; payload?: unknown };

export interface HubUpdate {
  version: string;
}

export type UpdateProgressMessage =
  | { type: "downloading"; payload: { downloaded: number; total?: number | null } }
  | { type: "finished"; payload?: unknown };

export type SystemDiagnostics = Record<string, unknown>;
