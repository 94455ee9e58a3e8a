import { Slot } from "@radix-ui/react-slot";
import { cva, type VariantProps } from "class-variance-authority";
import type { ComponentProps } from "react";

import { cn } from "@/lib/cn";

export const buttonVariants = cva(
  "kit-button inline-flex items-center justify-center gap-2 whitespace-nowrap rounded-md text-sm font-medium cursor-pointer shadow-lg backdrop-blur-sm transition-transform hover:scale-[1.02] active:scale-95 disabled:pointer-events-none disabled:opacity-50 outline-none focus-visible:ring-2 focus-visible:ring-indigo-400",
  {
    variants: {
      variant: {
        default: "bg-white/10 text-white hover:bg-white/30 [--outline:rgba(255,255,255,0.7)]",
        primary: "bg-blue-500/30 text-blue-100 hover:bg-blue-500/60 [--outline:rgba(59,130,246,0.8)]",
        destructive: "bg-red-500/15 text-red-100 hover:bg-red-500/30 [--outline:rgba(239,68,68,0.8)]",
        secondary: "bg-zinc-300/20 text-zinc-100 hover:bg-zinc-300/30 [--outline:rgba(161,161,170,0.8)]",
        success: "bg-green-500/40 text-green-100 hover:bg-green-500/30 [--outline:rgba(34,197,94,0.8)]",
        hover:
          "kit-button-hover bg-transparent text-white shadow-none backdrop-blur-none hover:scale-100 active:scale-100 hover:bg-zinc-100/15 [--outline:rgba(255,255,255,0.7)]",
        unstyled:
          "kit-button-unstyled bg-transparent text-white shadow-none backdrop-blur-none p-0 m-0 hover:scale-100 active:scale-100",
      },
      size: {
        default: "h-9 px-4",
        xs: "h-8 px-1 text-xs",
        sm: "h-8 px-3 text-sm",
        lg: "h-10 px-6 text-base",
        icon: "size-9",
        round: "size-4 rounded-full p-0",
        responsive: "h-8 px-3 text-sm md:h-9 md:px-4 lg:h-10 lg:px-6 lg:text-base",
      },
    },
    defaultVariants: { variant: "default", size: "default" },
  },
);

export type ButtonProps = ComponentProps<"button"> & VariantProps<typeof buttonVariants> & { asChild?: boolean };

export function Button({ className, variant, size, asChild = false, type, ...props }: ButtonProps) {
  const Component = asChild ? Slot : "button";
  return (
    <Component
      className={cn(buttonVariants({ variant, size }), className)}
      {...(asChild ? {} : { type: type ?? "button" })}
      {...props}
    />
  );
}
