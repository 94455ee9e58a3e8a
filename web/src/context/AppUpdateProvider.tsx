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

  // One check at mount (before the version is known) and one each time the version changes;
  // each applies its own answer, compared with the version it started with.
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const knownVersion = data;
  // One check per version value: React's development double-mount runs the effect twice.
  const checkedFor = useRef<{ version: string | undefined } | null>(null);
  useEffect(() => {
    if (checkedFor.current !== null && checkedFor.current.version === knownVersion) return;
    checkedFor.current = { version: knownVersion };
    checkForUpdate().then(
      (update) => {
        if (!mounted.current) return;
        if (update && update.version !== knownVersion) {
          setLatestVersion(update.version);
          setUpdateAvailable(true);
        } else {
          setUpdateAvailable(false);
        }
      },
      (failure) => logger.error("Error checking for updates:", failure),
    );
  }, [knownVersion]);

  const updateApp = useCallback(async (progressChannel: Channel<UpdateProgressMessage>) => {
    try {
      return await downloadAndInstallUpdate(progressChannel);
    } catch (failure) {
      logger.error("Error downloading and installing update:", failure);
      throw failure;
    }
  }, []);

  const value = useMemo(
    () => ({ appVersion, latestVersion, updateAvailable, updateApp }),
    [appVersion, latestVersion, updateAvailable, updateApp],
  );
  return <AppUpdateContext.Provider value={value}>{children}</AppUpdateContext.Provider>;
}
