import type { ReactNode } from "react";

import { cn } from "@/lib/cn";

export interface GlassPanelProps {
  className?: string;
  contentClassName?: string;
  animated?: boolean;
  children?: ReactNode;
}

/** A frosted surface whose edge carries a band of light, running round it when animated. */
export function GlassPanel({ className, contentClassName, animated = true, children }: GlassPanelProps) {
  return (
    <div className={cn("glass-panel", animated && "glass-panel-animated", className)}>
      <div className={cn("relative z-10 flex w-full items-center gap-3 p-2", contentClassName)}>{children}</div>
    </div>
  );
}
