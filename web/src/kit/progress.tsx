import * as ProgressPrimitive from "@radix-ui/react-progress";
import type { ComponentProps } from "react";

import { cn } from "@/lib/cn";

export function ProgressBar({
  className,
  value,
  indicatorClassName,
  ...props
}: ComponentProps<typeof ProgressPrimitive.Root> & { indicatorClassName?: string }) {
  const shown = Math.min(100, Math.max(0, value ?? 0));
  return (
    <ProgressPrimitive.Root
      data-slot="progress"
      value={shown}
      max={100}
      className={cn("relative h-2 w-full overflow-hidden rounded-full bg-[var(--primary)]/20", className)}
      {...props}
    >
      <ProgressPrimitive.Indicator
        data-slot="progress-indicator"
        className={cn("h-full w-full flex-1 bg-[var(--primary)] transition-transform", indicatorClassName)}
        style={{ transform: `translateX(-${100 - shown}%)` }}
      />
    </ProgressPrimitive.Root>
  );
}

export function ProgressLabel({
  value,
  showPercent = true,
  className,
}: {
  value?: number | null;
  showPercent?: boolean;
  className?: string;
}) {
  if (value === undefined || value === null) return null;
  return (
    <span className={cn("tabular-nums text-[var(--muted-foreground)]", className)}>
      {showPercent ? `${Math.round(value)}%` : value}
    </span>
  );
}
