import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";

import { AppGrid } from "@/components/AppGrid";
import { GeneralErrorBanner, InstallErrorBanner, type InstallError } from "@/components/ErrorBanners";
import { HubHeader, type HeaderTab } from "@/components/HubHeader";
import { useAppContext } from "@/context/AppContext";
import { useAnswersInCallOrder } from "@/hooks/useAnswersInCallOrder";
import { focusIsLost, isBehindAnOpenDialog } from "@/hooks/useFocusAfterAction";
import { useLookupsOnce } from "@/hooks/useLookupsOnce";
import { useOnce } from "@/hooks/useOnce";
import { useTransientText } from "@/hooks/useTransientText";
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

// An install or update started from this page: whether one runs (any application), which
// application it is for, and its download percentage.
interface InstallRun {
  busy: boolean;
  appId: string | null;
  percent: number | null;
}

const NO_INSTALL: InstallRun = { busy: false, appId: null, percent: null };

// An application removed by the page, and the order of the cards shown when its removal began.
interface Removal {
  appId: string;
  shownIds: string[];
}

// The card next to `appId` in `order` that is still shown: the one after it, else the one before.
function neighbourOf(appId: string, order: string[], shown: string[]): string | null {
  const at = order.indexOf(appId);
  const after = order.slice(at + 1).find((id) => shown.includes(id));
  if (after !== undefined) return after;
  return (at < 0 ? [] : order.slice(0, at)).reverse().find((id) => shown.includes(id)) ?? null;
}

export function CatalogueView({ clock = realClock }: { clock?: PollClock }) {
  const { showOnlyInstalledApps, setShowOnlyInstalledApps } = useAppContext();
  const [apps, setApps] = useState<AppEntry[]>([]);
  const [statuses, trackStatus] = useAnswersInCallOrder<AppStatus>();
  const [generalError, setGeneralError] = useTransientText(GENERAL_ERROR_MS);
  const [installError, setInstallError] = useState<InstallError | null>(null);
  const [selectedHeader, setSelectedHeader] = useState<HeaderTab>("all");
  const [install, setInstall] = useState<InstallRun>(NO_INSTALL);
  const [removal, setRemoval] = useState<Removal | null>(null);
  const view = useRef<HTMLDivElement>(null);
  const allTab = useRef<HTMLButtonElement>(null);

  // Each application's latest release, looked up once per page load.
  const lookupIds = useMemo(() => apps.filter(wantsChannelInfo).map((app) => app.id), [apps]);
  const {
    valueById: remoteInfoById,
    loadingById: remoteLoadingById,
    errorById: remoteErrorById,
  } = useLookupsOnce<AppChannelInfo>(lookupIds, fetchAppChannelInfo);

  const fetchStatus = useCallback((appId: string) => trackStatus(appId, () => getAppStatus(appId)), [trackStatus]);

  const refreshStatus = useCallback(
    async (appId: string) => {
      try {
        await fetchStatus(appId);
      } catch (failure) {
        setGeneralError(errorText(failure));
      }
    },
    [fetchStatus, setGeneralError],
  );

  const waitUntil = useCallback(
    (appId: string, done: (status: AppStatus) => boolean) => pollStatus(() => fetchStatus(appId), () => {}, done, clock),
    [fetchStatus, clock],
  );

  // Start sequence: the list, then every status at once.
  useOnce(() => {
    void (async () => {
      let list: AppEntry[];
      try {
        list = await getApps();
      } catch (failure) {
        setGeneralError(errorText(failure));
        return;
      }
      setApps(list);
      await Promise.all(list.map((app) => refreshStatus(app.id)));
    })();
  });

  // Every tab value, the first included, becomes the installed-only preference.
  useEffect(() => {
    setShowOnlyInstalledApps(selectedHeader === "installed");
  }, [selectedHeader, setShowOnlyInstalledApps]);

  const onInstall = useCallback(
    async (appId: string): Promise<boolean> => {
      setGeneralError(null);
      setInstallError(null);
      setInstall({ busy: true, appId, percent: 0 });
      let running = true;
      const channel = new Channel<InstallOperationState>((message) => {
        // A message that arrives after the command settled belongs to a finished run.
        if (!running) return;
        if (message.state === "downloading") {
          const payload = message.payload as { downloaded?: unknown; total?: unknown } | undefined;
          const percent = percentOf(payload?.downloaded, payload?.total);
          if (percent !== null) setInstall((current) => ({ ...current, percent }));
        } else if (message.state === "downloadVerified" || message.state === "completed") {
          setInstall((current) => ({ ...current, percent: 100 }));
        }
      });
      let succeeded = false;
      try {
        await installOrUpdate(appId, channel);
        succeeded = true;
        void waitUntil(appId, isInstalled).catch(() => {});
      } catch (failure) {
        const message = errorText(failure);
        setGeneralError(message);
        setInstallError({ message, diagnosticsPath: diagnosticsPathOf(failure) });
      } finally {
        running = false;
      }
      setInstall((current) => ({ busy: false, appId: current.appId === appId ? null : current.appId, percent: null }));
      return succeeded;
    },
    [waitUntil, setGeneralError],
  );

  const onSetInstallPath = useCallback(
    async (appId: string) => {
      setGeneralError(null);
      try {
        const path = await selectInstallPath(appId);
        if (path === null || path === undefined || path === "") return;
        await refreshStatus(appId);
      } catch (failure) {
        setGeneralError(errorText(failure));
        await refreshStatus(appId);
      }
    },
    [refreshStatus, setGeneralError],
  );

  const onUninstall = useCallback(
    async (appId: string) => {
      const name = apps.find((app) => app.id === appId)?.display_name ?? appId;
      const confirmed = window.confirm(
        `Are you sure you want to uninstall ${name}? This will run the system uninstaller on your machine.`,
      );
      if (!confirmed) return;
      const shownIds = shownIdsNow.current;
      setGeneralError(null);
      try {
        await uninstallApp(appId);
        await waitUntil(appId, isNotInstalled);
        setRemoval({ appId, shownIds });
      } catch (failure) {
        setGeneralError(errorText(failure));
      }
    },
    [apps, waitUntil, setGeneralError],
  );

  const onLaunchApp = useCallback(
    async (appId: string) => {
      setGeneralError(null);
      try {
        await launchApp(appId);
      } catch (failure) {
        setGeneralError(errorText(failure));
      }
    },
    [setGeneralError],
  );

  const updateAvailableById = useMemo(() => {
    const result: ById<boolean> = {};
    for (const app of apps) result[app.id] = isUpdateAvailable(statuses[app.id], remoteInfoById[app.id]);
    return result;
  }, [apps, statuses, remoteInfoById]);

  const installedApps = useMemo(() => apps.filter((app) => statuses[app.id]?.installed === true), [apps, statuses]);
  const visibleApps = showOnlyInstalledApps ? installedApps : apps;
  const shownIds = useMemo(() => visibleApps.map((app) => app.id), [visibleApps]);
  const shownIdsNow = useRef(shownIds);
  useLayoutEffect(() => {
    shownIdsNow.current = shownIds;
  }, [shownIds]);

  // A removed application's card leaves the "Installed" tab, its dialog and the focus in it
  // with it: the keys go on from the card beside it, at the button that opens its dialog, or
  // from "All" when no card is left ("Installed" is then disabled). A focus the user has put
  // somewhere meanwhile stays, and so does one in another dialog opened meanwhile; in "All" the
  // card stays, and its dialog keeps the focus itself.
  useEffect(() => {
    if (removal === null) return;
    setRemoval(null);
    if (shownIds.includes(removal.appId) || !focusIsLost()) return;
    const neighbour = neighbourOf(removal.appId, removal.shownIds, shownIds);
    const card = [...(view.current?.querySelectorAll<HTMLElement>('[data-testid="app-card"]') ?? [])].find(
      (element) => element.dataset.appId === neighbour,
    );
    const target = neighbour === null ? allTab.current : card?.querySelector<HTMLElement>('[aria-haspopup="dialog"]');
    if (target && !isBehindAnOpenDialog(target)) target.focus();
  }, [removal, shownIds]);

  return (
    <div ref={view} className="catalogue-view flex min-h-screen w-full flex-col text-white">
      <HubHeader
        selectedHeader={selectedHeader}
        setSelectedHeader={setSelectedHeader}
        installedApps={installedApps}
        allTab={allTab}
      />
      {installError !== null && <InstallErrorBanner error={installError} onDismiss={() => setInstallError(null)} />}
      {generalError !== null && <GeneralErrorBanner text={generalError} />}
      <AppGrid
        apps={visibleApps}
        statuses={statuses}
        remoteInfoById={remoteInfoById}
        remoteLoadingById={remoteLoadingById}
        remoteErrorById={remoteErrorById}
        updateAvailableById={updateAvailableById}
        isLoading={install.busy}
        downloadInProgressAppId={install.appId}
        downloadPercent={install.percent}
        onLaunchApp={onLaunchApp}
        onInstall={onInstall}
        onUninstall={onUninstall}
        onSetInstallPath={onSetInstallPath}
      />
    </div>
  );
}
