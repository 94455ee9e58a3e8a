import { AppCard } from "@/components/AppCard";
import { canDownload, cardKeys } from "@/lib/catalogue";
import type { AppChannelInfo, AppEntry, AppStatus } from "@/lib/types";

export interface AppGridProps {
  apps: AppEntry[];
  statuses: Record<string, AppStatus>;
  remoteInfoById: Record<string, AppChannelInfo | null>;
  remoteLoadingById: Record<string, boolean>;
  remoteErrorById: Record<string, string | null>;
  updateAvailableById: Record<string, boolean>;
  isLoading: boolean;
  downloadInProgressAppId: string | null;
  downloadPercent: number | null;
  onLaunchApp: (appId: string) => Promise<void>;
  onInstall: (appId: string) => Promise<boolean>;
  onUninstall: (appId: string) => Promise<void>;
  onSetInstallPath: (appId: string) => Promise<void>;
}

export function AppGrid(props: AppGridProps) {
  const { apps } = props;
  if (apps.length === 0) return null;
  const keys = cardKeys(apps);
  return (
    <div className="app-grid overflow-hidden px-3 pb-6">
      {apps.map((app, index) => {
        const updateAvailable = props.updateAvailableById[app.id] === true;
        return (
          <AppCard
            key={keys[index]}
            app={app}
            status={props.statuses[app.id]}
            remoteInfo={props.remoteInfoById[app.id] ?? undefined}
            remoteLoading={props.remoteLoadingById[app.id] === true}
            remoteError={props.remoteErrorById[app.id] ?? null}
            updateAvailable={updateAvailable}
            isLoading={props.isLoading}
            canDownload={canDownload(app)}
            downloadInProgress={props.downloadInProgressAppId === app.id}
            installButtonLabel={updateAvailable ? "Update" : "Install"}
            downloadPercent={props.downloadPercent}
            onLaunchApp={props.onLaunchApp}
            onInstall={() => props.onInstall(app.id)}
            onUninstall={() => props.onUninstall(app.id)}
            onSetInstallPath={() => props.onSetInstallPath(app.id)}
          />
        );
      })}
    </div>
  );
}
