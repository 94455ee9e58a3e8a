import type { Ref } from "react";

import { SettingsDrawer } from "@/components/SettingsDrawer";
import { cn } from "@/lib/cn";
import type { AppEntry } from "@/lib/types";

export type HeaderTab = "all" | "installed";

export const headerButtonStyle =
  "cursor-pointer border-0 bg-transparent py-1 text-white hover:bg-black/20 disabled:cursor-default disabled:opacity-50";
const selectedStyle = "underline decoration-2 underline-offset-[5px]";

export interface HubHeaderProps {
  selectedHeader: HeaderTab;
  setSelectedHeader: (tab: HeaderTab) => void;
  installedApps: AppEntry[];
  /** The "All" button, for a view that gives it the focus. */
  allTab?: Ref<HTMLButtonElement>;
}

export function HubHeader({ selectedHeader, setSelectedHeader, installedApps, allTab }: HubHeaderProps) {
  return (
    <header className="w-full backdrop-blur-md">
      <div className="flex items-center justify-between px-4 pt-4">
        <img src="logo.png" alt="Tervalune Logo" className="h-auto max-w-50" />
        <h1 className="text-xl text-white">Solmere Hub</h1>
      </div>
      <nav className="flex justify-end gap-1 px-4 py-2">
        <button
          ref={allTab}
          type="button"
          aria-pressed={selectedHeader === "all"}
          className={cn(headerButtonStyle, "w-12", selectedHeader === "all" && selectedStyle)}
          onClick={() => setSelectedHeader("all")}
        >
          All
        </button>
        <button
          type="button"
          aria-pressed={selectedHeader === "installed"}
          disabled={installedApps.length === 0}
          className={cn(headerButtonStyle, "w-20", selectedHeader === "installed" && selectedStyle)}
          onClick={() => setSelectedHeader("installed")}
        >
          Installed
        </button>
        <SettingsDrawer buttonStyle={cn(headerButtonStyle, "w-20")} />
      </nav>
      <hr className="mx-4 border-white/20" />
    </header>
  );
}
