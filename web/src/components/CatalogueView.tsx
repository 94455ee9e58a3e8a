import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import { AppGrid } from "@/components/AppGrid";
import { GeneralErrorBanner, InstallErrorBanner, type InstallError } from "@/components/ErrorBanners";
import { HubHeader, type HeaderTab } from "@/components/HubHeader";
import { useAppContext } from "@/context/AppContext";
import {
  fetchAppChannelInfo,
  getAppStatus,
  getApps,
  installOrUpdate,
  launchApp,
  selectInstallPath,
  uninstallApp,
} from "@/lib/commands";
import { isUpdateAvailable, percentOf, wantsChannelInfo } from "@/lib/catalogue";
import { diagnosticsPathOf, errorText } from "@/lib/errors";
import { Channel } from "@/lib/native";
import { isInstalled, isNotInstalled, pollStatus, realClock, type PollClock } from "@/lib/polling";
import type { AppChannelInfo, AppEntry, AppStatus, InstallOperationState } from "@/lib/types";

export const GENERAL_ERROR_MS = 10_000;

type ById<T> = Record<string, T>;

export function CatalogueView({ clock = realClock }: { clock?: PollClock }) {
  const { showOnlyInstalledApps, setShowOnlyInstalledApps } = useAppContext();
  const [apps, setApps] = useState<AppEntry[]>([]);
  const [statuses, setStatuses] = useState<ById<AppStatus>>({});
  const [remoteInfoById, setRemoteInfoById] = useState<ById<AppChannelInfo | null>>({});
  const [remoteLoadingById, setRemoteLoadingById] = useState<ById<boolean>>({});
  const [remoteErrorById, setRemoteErrorById] = useState<ById<string | null>>({});
  const channelInfoRequested = useRef(new Set<string>());
  const [isLoading, setIsLoading] = useState(false);
  const [downloadInProgressAppId, setDownloadInProgressAppId] = useState<string | null>(null);
  const [downloadPercent, setDownloadPercent] = useState<number | null>(null);
  const [generalError, setGeneralError] = useState<string | null>(null);
  const [installError, setInstallError] = useState<InstallError | null>(null);
  const [selectedHeader, setSelectedHeader] = useState<HeaderTab>("all");

  // Answers that arrive after the view is gone are dropped. Kept in a ref rather than in each
  // effect's closure, so that React's development double-mount does not drop the answers of
  // calls that are made only once.
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // Status answers are stored in the order the calls were made: an older call that answers
  // late never replaces the answer of a newer one.
  const statusCalls = useRef(new Map<string, { issued: number; applied: number }>());
  const fetchStatus = useCallback(async (appId: string): Promise<AppStatus> => {
    const counters = statusCalls.current.get(appId) ?? { issued: 0, applied: 0 };
    statusCalls.current.set(appId, counters);
    const call = ++counters.issued;
    const status = await getAppStatus(appId);
    if (mounted.current && call > counters.applied) {
      counters.applied = call;
      setStatuses((previous) => ({ ...previous, [appId]: status }));
    }
    return status;
  }, []);

  const refreshStatus = useCallback(
    async (appId: string) => {
      try {
        await fetchStatus(appId);
      } catch (failure) {
        if (mounted.current) setGeneralError(errorText(failure));
      }
    },
    [fetchStatus],
  );

  const waitUntil = useCallback(
    (appId: string, done: (status: AppStatus) => boolean) => pollStatus(() => fetchStatus(appId), () => {}, done, clock),
    [fetchStatus, clock],
  );

  const loadChannelInfo = useCallback(async (appId: string) => {
    setRemoteLoadingById((previous) => ({ ...previous, [appId]: true }));
    setRemoteErrorById((previous) => ({ ...previous, [appId]: null }));
    try {
      const info = await fetchAppChannelInfo(appId);
      if (!mounted.current) return;
      setRemoteInfoById((previous) => ({ ...previous, [appId]: info }));
    } catch (failure) {
      if (!mounted.current) return;
      setRemoteInfoById((previous) => ({ ...previous, [appId]: null }));
      setRemoteErrorById((previous) => ({ ...previous, [appId]: errorText(failure) }));
    }
    setRemoteLoadingById((previous) => ({ ...previous, [appId]: false }));
  }, []);

  // Start sequence: once per page load, also under React's development double-mount.
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void (async () => {
      let list: AppEntry[];
      try {
        list = await getApps();
      } catch (failure) {
        if (mounted.current) setGeneralError(errorText(failure));
        return;
      }
      if (!mounted.current) return;
      setApps(list);
      await Promise.all(list.map((app) => refreshStatus(app.id)));
    })();
  }, [refreshStatus]);

  useEffect(() => {
    for (const app of apps) {
      if (!wantsChannelInfo(app) || channelInfoRequested.current.has(app.id)) continue;
      channelInfoRequested.current.add(app.id);
      void loadChannelInfo(app.id);
    }
  }, [apps, loadChannelInfo]);

  // Every tab value, the first included, becomes the installed-only preference.
  useEffect(() => {
    setShowOnlyInstalledApps(selectedHeader === "installed");
  }, [selectedHeader, setShowOnlyInstalledApps]);

  // The general banner clears itself; a new text starts a new wait.
  useEffect(() => {
    if (generalError === null) return;
    const timer = setTimeout(() => setGeneralError(null), GENERAL_ERROR_MS);
    return () => clearTimeout(timer);
  }, [generalError]);

  const onInstall = useCallback(
    async (appId: string) => {
      setIsLoading(true);
      setGeneralError(null);
      setInstallError(null);
      setDownloadPercent(0);
      setDownloadInProgressAppId(appId);
      let running = true;
      const channel = new Channel<InstallOperationState>((message) => {
        // A message that arrives after the command settled belongs to a finished run.
        if (!running || !mounted.current) return;
        if (message.state === "downloading") {
          const payload = message.payload as { downloaded?: unknown; total?: unknown } | undefined;
          const percent = percentOf(payload?.downloaded, payload?.total);
          if (percent !== null) setDownloadPercent(percent);
        } else if (message.state === "downloadVerified" || message.state === "completed") {
          setDownloadPercent(100);
        }
      });
      try {
        await installOrUpdate(appId, channel);
        running = false;
        void waitUntil(appId, isInstalled).catch(() => {});
      } catch (failure) {
        running = false;
        if (mounted.current) {
          const message = errorText(failure);
          setGeneralError(message);
          setInstallError({ message, diagnosticsPath: diagnosticsPathOf(failure) });
        }
      }
      if (!mounted.current) return;
      setIsLoading(false);
      setDownloadInProgressAppId((current) => (current === appId ? null : current));
      setDownloadPercent(null);
    },
    [waitUntil],
  );

  const onSetInstallPath = useCallback(
    async (appId: string) => {
      setGeneralError(null);
      try {
        const path = await selectInstallPath(appId);
        if (path === null || path === undefined || path === "") return;
        await refreshStatus(appId);
      } catch (failure) {
        if (mounted.current) setGeneralError(errorText(failure));
        await refreshStatus(appId);
      }
    },
    [refreshStatus],
  );

  const onUninstall = useCallback(
    async (appId: string) => {
      const name = apps.find((app) => app.id === appId)?.display_name ?? appId;
      const confirmed = window.confirm(
        `Are you sure you want to uninstall ${name}? This will run the system uninstaller on your machine.`,
      );
      if (!confirmed) return;
      setGeneralError(null);
      try {
        await uninstallApp(appId);
        await waitUntil(appId, isNotInstalled);
      } catch (failure) {
        if (mounted.current) setGeneralError(errorText(failure));
      }
    },
    [apps, waitUntil],
  );

  const onLaunchApp = useCallback(async (appId: string) => {
    setGeneralError(null);
    try {
      await launchApp(appId);
    } catch (failure) {
      if (mounted.current) setGeneralError(errorText(failure));
    }
  }, []);

  const updateAvailableById = useMemo(() => {
    const result: ById<boolean> = {};
    for (const app of apps) result[app.id] = isUpdateAvailable(statuses[app.id], remoteInfoById[app.id]);
    return result;
  }, [apps, statuses, remoteInfoById]);

  const installedApps = useMemo(() => apps.filter((app) => statuses[app.id]?.installed === true), [apps, statuses]);
  const visibleApps = showOnlyInstalledApps ? installedApps : apps;

  return (
    <div className="catalogue-view flex min-h-screen w-full flex-col text-white">
      <HubHeader selectedHeader={selectedHeader} setSelectedHeader={setSelectedHeader} installedApps={installedApps} />
      {installError !== null && <InstallErrorBanner error={installError} onDismiss={() => setInstallError(null)} />}
      {generalError !== null && <GeneralErrorBanner text={generalError} />}
      <AppGrid
        apps={visibleApps}
        statuses={statuses}
        remoteInfoById={remoteInfoById}
        remoteLoadingById={remoteLoadingById}
        remoteErrorById={remoteErrorById}
        updateAvailableById={updateAvailableById}
        isLoading={isLoading}
        downloadInProgressAppId={downloadInProgressAppId}
        downloadPercent={downloadPercent}
        onLaunchApp={onLaunchApp}
        onInstall={onInstall}
        onUninstall={onUninstall}
        onSetInstallPath={onSetInstallPath}
      />
    </div>
  );
}
