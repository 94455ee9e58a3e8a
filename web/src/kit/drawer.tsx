import { useRef, type ComponentProps, type PointerEvent } from "react";
import { Drawer as DrawerPrimitive } from "vaul";

import { cn } from "@/lib/cn";

// The drawer library leaves the focus where it was when a drawer opens (so that a phone's
// keyboard does not pop up for a field in it). Here that left the focus on the page behind the
// open drawer, where the keys went on through controls hidden under its overlay: the focus
// moves into the drawer instead, to its first control.
export function Drawer({ autoFocus = true, ...props }: ComponentProps<typeof DrawerPrimitive.Root>) {
  return <DrawerPrimitive.Root data-slot="drawer" autoFocus={autoFocus} {...props} />;
}

export function DrawerTrigger(props: ComponentProps<typeof DrawerPrimitive.Trigger>) {
  return <DrawerPrimitive.Trigger data-slot="drawer-trigger" {...props} />;
}

export function DrawerPortal(props: ComponentProps<typeof DrawerPrimitive.Portal>) {
  return <DrawerPrimitive.Portal data-slot="drawer-portal" {...props} />;
}

export function DrawerClose(props: ComponentProps<typeof DrawerPrimitive.Close>) {
  return <DrawerPrimitive.Close data-slot="drawer-close" {...props} />;
}

export function DrawerOverlay({ className, ...props }: ComponentProps<typeof DrawerPrimitive.Overlay>) {
  return (
    <DrawerPrimitive.Overlay data-slot="drawer-overlay" className={cn("kit-fade fixed inset-0 z-50 bg-black/50", className)} {...props} />
  );
}

// How far a press may move before its release counts as the end of a drag, in CSS pixels.
const CLICK_SLOP_PX = 2;

/**
 * The drawer closes when it is let go far enough from its place, judged on release by where it
 * stands. While it slides in it stands far from its place, so a plain click on one of its
 * controls would be judged a drag and close it. A press released where it began is a click:
 * for that release the drawer says it may not be dragged, which the drag logic honours.
 */
function useClicksNeverClose(props: ComponentProps<typeof DrawerPrimitive.Content>) {
  const pressedAt = useRef<{ x: number; y: number } | null>(null);
  return {
    onPointerDown: (event: PointerEvent<HTMLDivElement>) => {
      pressedAt.current = { x: event.clientX, y: event.clientY };
      props.onPointerDown?.(event);
    },
    onPointerUp: (event: PointerEvent<HTMLDivElement>) => {
      const start = pressedAt.current;
      pressedAt.current = null;
      if (start && Math.hypot(event.clientX - start.x, event.clientY - start.y) <= CLICK_SLOP_PX) {
        const drawer = event.currentTarget;
        drawer.setAttribute("data-vaul-no-drag", "");
        // The drag logic reads the mark in this same dispatch, after this handler.
        queueMicrotask(() => drawer.removeAttribute("data-vaul-no-drag"));
      }
      props.onPointerUp?.(event);
    },
  };
}

export function DrawerContent({ className, children, ...props }: ComponentProps<typeof DrawerPrimitive.Content>) {
  const clicks = useClicksNeverClose(props);
  return (
    <DrawerPortal>
      <DrawerOverlay />
      <DrawerPrimitive.Content
        data-slot="drawer-content"
        className={cn(
          "group/drawer-content fixed z-50 flex h-auto flex-col bg-white/10 text-white backdrop-blur-md",
          "data-[vaul-drawer-direction=right]:inset-y-0 data-[vaul-drawer-direction=right]:right-0 data-[vaul-drawer-direction=right]:w-3/4 data-[vaul-drawer-direction=right]:border-l data-[vaul-drawer-direction=right]:border-[var(--border)] sm:data-[vaul-drawer-direction=right]:max-w-sm",
          className,
        )}
        {...props}
        {...clicks}
      >
        {children}
      </DrawerPrimitive.Content>
    </DrawerPortal>
  );
}

export function DrawerHeader({ className, ...props }: ComponentProps<"div">) {
  return <div data-slot="drawer-header" className={cn("flex flex-col gap-1.5 p-4", className)} {...props} />;
}

export function DrawerTitle({ className, ...props }: ComponentProps<typeof DrawerPrimitive.Title>) {
  return <DrawerPrimitive.Title data-slot="drawer-title" className={cn("kit-heading", className)} {...props} />;
}

export function DrawerDescription({ className, ...props }: ComponentProps<typeof DrawerPrimitive.Description>) {
  return (
    <DrawerPrimitive.Description
      data-slot="drawer-description"
      className={cn("text-sm text-[var(--muted-foreground)]", className)}
      {...props}
    />
  );
}
