import type { ComponentProps, ReactNode } from "react";

import { cn } from "@/lib/cn";
import { Separator } from "@/kit/separator";

export function Card({ className, ...props }: ComponentProps<"div">) {
  return (
    <div
      data-slot="card"
      className={cn(
        "kit-card relative flex flex-col gap-6 rounded-xl bg-white/10 py-6 text-white shadow-lg backdrop-blur-md",
        className,
      )}
      {...props}
    />
  );
}

export function CardHeader({ className, ...props }: ComponentProps<"div">) {
  return (
    <div
      data-slot="card-header"
      className={cn(
        "grid auto-rows-min grid-rows-[auto_auto] items-start gap-1.5 px-6 has-data-[slot=card-action]:grid-cols-[1fr_auto]",
        className,
      )}
      {...props}
    />
  );
}

export function CardTitle({ className, ...props }: ComponentProps<"div">) {
  return <div data-slot="card-title" className={cn("leading-none font-semibold", className)} {...props} />;
}

export function CardDescription({ className, ...props }: ComponentProps<"div">) {
  return <div data-slot="card-description" className={cn("text-sm text-zinc-300", className)} {...props} />;
}

export function CardAction({ className, ...props }: ComponentProps<"div">) {
  return (
    <div
      data-slot="card-action"
      className={cn("col-start-2 row-span-2 row-start-1 self-start justify-self-end", className)}
      {...props}
    />
  );
}

export function CardContent({ className, ...props }: ComponentProps<"div">) {
  return <div data-slot="card-content" className={cn("px-6", className)} {...props} />;
}

export function CardFooter({ className, ...props }: ComponentProps<"div">) {
  return <div data-slot="card-footer" className={cn("flex items-center px-6", className)} {...props} />;
}

export interface SimpleCardProps {
  title?: ReactNode;
  description?: ReactNode;
  action?: ReactNode;
  content?: ReactNode;
  footer?: ReactNode;
  className?: string;
}

export function SimpleCard({ title, description, action, content, footer, className = "w-full max-w-sm" }: SimpleCardProps) {
  const hasHeader = title !== undefined || description !== undefined || action !== undefined;
  return (
    <Card className={className}>
      {hasHeader && (
        <CardHeader>
          {title !== undefined && <CardTitle>{title}</CardTitle>}
          {description !== undefined && <CardDescription>{description}</CardDescription>}
          {action !== undefined && <CardAction>{action}</CardAction>}
        </CardHeader>
      )}
      <CardContent>{content}</CardContent>
      {footer !== undefined && (
        <>
          <Separator />
          <CardFooter>{footer}</CardFooter>
        </>
      )}
    </Card>
  );
}
