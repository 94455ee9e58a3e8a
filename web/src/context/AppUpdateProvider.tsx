import { logger } from "@/lib/logger";
import { useQuery } from "@tanstack/react-query";
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";

import { checkForUpdate, downloadAndInstallUpdate, getAppVersion, type UpdateResult } from "@/lib/commands";
import type { Channel } from "@/lib/native";
import type { UpdateProgressMessage } from "@/lib/types";

interface AppUpdateValue {
  appVersion: string;
  latestVersion: string;
  updateAvailable: boolean;
  /** The latest check for an update failed: nothing is known of a newer release. */
  checkFailed: boolean;
  /** Checks again when the latest check failed and no check is under way. */
  checkAgainIfFailed: () => void;
  updateApp: (progressChannel: Channel<UpdateProgressMessage>) => Promise<UpdateResult>;
}

const AppUpdateContext = createContext<AppUpdateValue | null>(null);

export function useAppUpdate(): AppUpdateValue {
  const value = useContext(AppUpdateContext);
  if (value === null) throw new Error("useAppUpdate must be used within AppUpdateProvider");
  return value;
}

export function AppUpdateProvider({ children }: { children: ReactNode }) {
  const { data } = useQuery({ queryKey: ["appVersion"], queryFn: getAppVersion });
  const appVersion = data ?? "Unknown";
  const [latestVersion, setLatestVersion] = useState("Unknown");
  const [updateAvailable, setUpdateAvailable] = useState(false);
  const [checkFailed, setCheckFailed] = useState(false);

  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // Each check applies its own answer when it arrives, compared with the version it started
  // with. Whether the checking failed follows the newest check that has answered, so that a
  // late failure of an older check never hides a newer check's answer.
  const checks = useRef({ issued: 0, answered: 0, running: 0 });
  const checkFailedNow = useRef(false);
  const runCheck = useCallback((version: string | undefined) => {
    const made = ++checks.current.issued;
    checks.current.running += 1;
    const settle = (failed: boolean) => {
      checks.current.running -= 1;
      if (!mounted.current || made < checks.current.answered) return;
      checks.current.answered = made;
      checkFailedNow.current = failed;
      setCheckFailed(failed);
    };
    checkForUpdate().then(
      (update) => {
        settle(false);
        if (!mounted.current) return;
        if (update && update.version !== version) {
          setLatestVersion(update.version);
          setUpdateAvailable(true);
        } else {
          setUpdateAvailable(false);
        }
      },
      (failure) => {
        logger.error("Error checking for updates:", failure);
        settle(true);
      },
    );
  }, []);

  // One check at mount (before the version is known) and one each time the version changes.
  const knownVersion = data;
  // One check per version value: React's development double-mount runs the effect twice.
  const checkedFor = useRef<{ version: string | undefined } | null>(null);
  useEffect(() => {
    if (checkedFor.current !== null && checkedFor.current.version === knownVersion) return;
    checkedFor.current = { version: knownVersion };
    runCheck(knownVersion);
  }, [knownVersion, runCheck]);

  const checkAgainIfFailed = useCallback(() => {
    if (checkFailedNow.current && checks.current.running === 0) runCheck(knownVersion);
  }, [knownVersion, runCheck]);

  const updateApp = useCallback(async (progressChannel: Channel<UpdateProgressMessage>) => {
    try {
      return await downloadAndInstallUpdate(progressChannel);
    } catch (failure) {
      logger.error("Error downloading and installing update:", failure);
      throw failure;
    }
  }, []);

  const value = useMemo(
    () => ({ appVersion, latestVersion, updateAvailable, checkFailed, checkAgainIfFailed, updateApp }),
    [appVersion, latestVersion, updateAvailable, checkFailed, checkAgainIfFailed, updateApp],
  );
  return <AppUpdateContext.Provider value={value}>{children}</AppUpdateContext.Provider>;
}
