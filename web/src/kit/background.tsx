import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";

import background1 from "@/assets/background1.jpg";
import background2 from "@/assets/background2.jpg";
import { cn } from "@/lib/cn";
import { useBackgroundPan, usePrefersReducedMotion, useWindowActive } from "@/kit/background-pan";
import { SimpleCard } from "@/kit/card";
import { SwitchField } from "@/kit/fields";
import { GlassPanel } from "@/kit/glass-panel";

export const DEFAULT_BACKGROUNDS: Record<string, string> = { default: background1, option2: background2 };
export const BACKGROUND_STORAGE_KEY = "tervalune-app-background";

export interface StoredBackground {
  key?: string;
  animated?: boolean;
}

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

/** The stored choice, member by member; anything unreadable counts as nothing stored. */
export function readStoredBackground(storageKey: string): StoredBackground {
  const text = (() => {
    try {
      return storage()?.getItem(storageKey) ?? null;
    } catch {
      return null;
    }
  })();
  if (!text) return {};
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return {};
  }
  if (typeof parsed !== "object" || parsed === null) return {};
  const record = parsed as Record<string, unknown>;
  return {
    ...(typeof record.key === "string" ? { key: record.key } : {}),
    ...(typeof record.animated === "boolean" ? { animated: record.animated } : {}),
  };
}

function writeStoredBackground(storageKey: string, key: string, animated: boolean): void {
  try {
    storage()?.setItem(storageKey, JSON.stringify({ key, animated }));
  } catch {
    // A full or refused storage only loses the remembered choice.
  }
}

interface BackgroundValue {
  currentBackground: string;
  currentKey: string;
  availableBackgrounds: Record<string, string>;
  changeBackground: (key: string) => void;
  isAnimated: boolean;
  setAnimated: (animated: boolean) => void;
}

const BackgroundContext = createContext<BackgroundValue | null>(null);

export function useAppBackground(): BackgroundValue {
  const value = useContext(BackgroundContext);
  if (value === null) throw new Error("useAppBackground must be used within <AppBackground>.");
  return value;
}

export interface AppBackgroundProps {
  children?: ReactNode;
  backgrounds?: Record<string, string>;
  defaultKey?: string;
  defaultAnimated?: boolean;
  persist?: boolean;
  storageKey?: string;
}

export function AppBackground({
  children,
  backgrounds = DEFAULT_BACKGROUNDS,
  defaultKey,
  defaultAnimated = true,
  persist = true,
  storageKey = BACKGROUND_STORAGE_KEY,
}: AppBackgroundProps) {
  const keys = Object.keys(backgrounds);
  if (keys.length === 0) throw new Error("AppBackground requires at least one background.");

  const [currentKey, setCurrentKey] = useState(() => {
    const stored = persist ? readStoredBackground(storageKey) : {};
    if (stored.key !== undefined && Object.hasOwn(backgrounds, stored.key)) return stored.key;
    if (defaultKey !== undefined && Object.hasOwn(backgrounds, defaultKey)) return defaultKey;
    return keys[0];
  });
  const [isAnimated, setAnimated] = useState(() => {
    const stored = persist ? readStoredBackground(storageKey) : {};
    return stored.animated ?? defaultAnimated;
  });

  useEffect(() => {
    if (persist) writeStoredBackground(storageKey, currentKey, isAnimated);
  }, [persist, storageKey, currentKey, isAnimated]);

  const changeBackground = useCallback(
    (key: string) => {
      if (Object.hasOwn(backgrounds, key)) setCurrentKey(key);
    },
    [backgrounds],
  );

  const currentBackground = backgrounds[currentKey];
  const value = useMemo(
    () => ({ currentBackground, currentKey, availableBackgrounds: backgrounds, changeBackground, isAnimated, setAnimated }),
    [currentBackground, currentKey, backgrounds, changeBackground, isAnimated],
  );

  // The image lies on a layer of its own below the page, so that moving it moves a layer
  // rather than repainting everything drawn over it. As an image element it is handed to the
  // compositor whole, decoded once, where a painted background would be painted again in
  // tiles as it moves. The veil is one even colour and stays where it is: over an even
  // colour, moving or not looks the same.
  const frame = useRef<HTMLDivElement>(null);
  const image = useRef<HTMLImageElement>(null);
  const reducedMotion = usePrefersReducedMotion();
  const windowActive = useWindowActive();
  useBackgroundPan(frame, image, isAnimated && !reducedMotion, windowActive);

  return (
    <BackgroundContext.Provider value={value}>
      <div
        data-testid="app-background"
        data-background={currentKey}
        data-animated={isAnimated}
        className={cn("app-background flex min-h-screen w-full flex-row text-white", isAnimated ? "app-background-animated" : "app-background-still")}
      >
        <div ref={frame} className="app-background-frame" aria-hidden="true">
          <img ref={image} data-testid="app-background-image" className="app-background-image" src={currentBackground} alt="" draggable={false} />
          <div className="app-background-veil" />
        </div>
        {children}
      </div>
    </BackgroundContext.Provider>
  );
}

export function BackgroundSettings() {
  const { availableBackgrounds, currentKey, changeBackground, isAnimated, setAnimated } = useAppBackground();
  return (
    <GlassPanel contentClassName="flex-col items-stretch gap-4">
      <SwitchField id="background-animation" label="Animate background" value={isAnimated} onSwitchChange={setAnimated} />
      <div className="background-thumbnails-frame">
        <div className="background-thumbnails grid gap-3">
          {Object.entries(availableBackgrounds).map(([key, path]) => {
            const current = key === currentKey;
            return (
              <button
                key={key}
                type="button"
                aria-pressed={current}
                onClick={() => changeBackground(key)}
                className={cn(
                  // The outline stands clear of the current one's ring, which it would otherwise cover.
                  "cursor-pointer rounded-xl border focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-indigo-500",
                  current
                    ? "border-indigo-500 bg-indigo-600/20 ring-2 ring-indigo-500"
                    : "border-zinc-800 bg-zinc-900/50 hover:bg-zinc-800/60",
                )}
              >
                <SimpleCard
                  className="w-full py-2"
                  content={<img src={path} alt={`Background ${key}`} className="aspect-video w-full rounded-md object-cover" />}
                />
              </button>
            );
          })}
        </div>
      </div>
    </GlassPanel>
  );
}
