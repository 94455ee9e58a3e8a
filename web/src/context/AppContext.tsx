import { createContext, useContext, useEffect, useMemo, useState, type ReactNode } from "react";

export const INSTALLED_ONLY_KEY = "showOnlyInstalledApps";

interface AppContextValue {
  showOnlyInstalledApps: boolean;
  setShowOnlyInstalledApps: (value: boolean) => void;
}

const AppContext = createContext<AppContextValue | null>(null);

function readInstalledOnly(): boolean {
  try {
    return globalThis.localStorage?.getItem(INSTALLED_ONLY_KEY) === "true";
  } catch {
    return false;
  }
}

export function AppProvider({ children }: { children: ReactNode }) {
  const [showOnlyInstalledApps, setShowOnlyInstalledApps] = useState(readInstalledOnly);
  useEffect(() => {
    try {
      globalThis.localStorage?.setItem(INSTALLED_ONLY_KEY, showOnlyInstalledApps ? "true" : "false");
    } catch {
      // Not remembering the preference is harmless.
    }
  }, [showOnlyInstalledApps]);
  const value = useMemo(() => ({ showOnlyInstalledApps, setShowOnlyInstalledApps }), [showOnlyInstalledApps]);
  return <AppContext.Provider value={value}>{children}</AppContext.Provider>;
}

export function useAppContext(): AppContextValue {
  const value = useContext(AppContext);
  if (value === null) throw new Error("useAppContext must be used within an AppProvider");
  return value;
}
