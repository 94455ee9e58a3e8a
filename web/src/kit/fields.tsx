import * as CheckboxPrimitive from "@radix-ui/react-checkbox";
import * as LabelPrimitive from "@radix-ui/react-label";
import * as SwitchPrimitive from "@radix-ui/react-switch";
import { CheckIcon } from "lucide-react";
import type { ChangeEvent, ComponentProps, ReactNode } from "react";

import { cn } from "@/lib/cn";
import { GlassPanel } from "@/kit/glass-panel";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/kit/tooltip";

export function Label({ className, ...props }: ComponentProps<typeof LabelPrimitive.Root>) {
  return (
    <LabelPrimitive.Root
      data-slot="label"
      className={cn(
        "flex items-center gap-2 text-sm font-medium text-white select-none peer-disabled:opacity-50 group-data-[disabled=true]:opacity-50",
        className,
      )}
      {...props}
    />
  );
}

export function FieldGroup({ className, ...props }: ComponentProps<"div">) {
  return <div data-slot="field-group" className={cn("@container/field-group flex w-full flex-col gap-7", className)} {...props} />;
}

type Orientation = "vertical" | "horizontal" | "responsive";

export function Field({ className, orientation = "vertical", ...props }: ComponentProps<"div"> & { orientation?: Orientation }) {
  return (
    <div
      role="group"
      data-slot="field"
      data-orientation={orientation}
      className={cn(
        "flex w-full gap-3",
        orientation === "horizontal" && "flex-row items-center",
        orientation === "vertical" && "flex-col",
        orientation === "responsive" && "flex-col @md/field-group:flex-row @md/field-group:items-center",
        className,
      )}
      {...props}
    />
  );
}

export function FieldContent({ className, ...props }: ComponentProps<"div">) {
  return <div data-slot="field-content" className={cn("flex flex-1 flex-col gap-1.5", className)} {...props} />;
}

export function FieldLabel({ className, ...props }: ComponentProps<typeof Label>) {
  return <Label data-slot="field-label" className={className} {...props} />;
}

export function FieldDescription({ className, ...props }: ComponentProps<"p">) {
  return <p data-slot="field-description" className={cn("text-sm text-zinc-300", className)} {...props} />;
}

export function TextInput({ className, inputClassName, ...props }: ComponentProps<"input"> & { inputClassName?: string }) {
  return (
    <div
      className={cn(
        "flex h-9 w-50 items-center rounded-md border border-zinc-600 bg-white/10 px-3 backdrop-blur-sm focus-within:ring-2 focus-within:ring-[var(--focus-ring)] has-disabled:cursor-not-allowed has-disabled:bg-zinc-700/40 has-disabled:opacity-50",
        className,
      )}
    >
      <input
        className={cn(
          "w-full border-0 bg-transparent text-sm text-white outline-none placeholder:text-zinc-400 disabled:cursor-not-allowed",
          inputClassName,
        )}
        {...props}
      />
    </div>
  );
}

export function Textarea({ className, ...props }: ComponentProps<"textarea">) {
  return (
    <textarea
      data-slot="textarea"
      className={cn(
        "field-sizing-content flex min-h-16 w-full rounded-md bg-white/10 px-3 py-2 text-sm text-white placeholder:text-zinc-400",
        className,
      )}
      {...props}
    />
  );
}

export function Checkbox({ className, ...props }: ComponentProps<typeof CheckboxPrimitive.Root>) {
  return (
    <CheckboxPrimitive.Root
      data-slot="checkbox"
      className={cn(
        "peer size-4 shrink-0 cursor-pointer rounded-[4px] border border-[var(--input)] data-[state=checked]:bg-[var(--primary)] data-[state=checked]:text-[var(--primary-foreground)]",
        className,
      )}
      {...props}
    >
      <CheckboxPrimitive.Indicator data-slot="checkbox-indicator" className="flex items-center justify-center">
        <CheckIcon className="size-3.5" />
      </CheckboxPrimitive.Indicator>
    </CheckboxPrimitive.Root>
  );
}

export function Switch({ className, size = "default", ...props }: ComponentProps<typeof SwitchPrimitive.Root> & { size?: "default" | "sm" }) {
  return (
    <SwitchPrimitive.Root
      data-slot="switch"
      data-size={size}
      className={cn(
        "peer inline-flex shrink-0 cursor-pointer items-center rounded-full border border-transparent bg-zinc-600 transition-colors data-[state=checked]:bg-blue-800",
        size === "default" ? "h-[1.15rem] w-8" : "h-3.5 w-6",
        className,
      )}
      {...props}
    >
      <SwitchPrimitive.Thumb
        data-slot="switch-thumb"
        className={cn(
          "pointer-events-none block rounded-full bg-white transition-transform data-[state=checked]:translate-x-[calc(100%-2px)] data-[state=unchecked]:translate-x-0",
          size === "default" ? "size-4" : "size-3",
        )}
      />
    </SwitchPrimitive.Root>
  );
}

export interface CheckboxFieldProps {
  id: string;
  name?: string;
  checked: boolean;
  onCheckedChange: (checked: boolean) => void;
  label: ReactNode;
  description?: ReactNode;
}

export function CheckboxField({ id, name, checked, onCheckedChange, label, description }: CheckboxFieldProps) {
  return (
    <FieldGroup className="mx-auto w-72">
      <Field orientation="horizontal">
        <Checkbox id={id} name={name} checked={checked} onCheckedChange={(value) => onCheckedChange(value === true)} />
        <FieldContent>
          <FieldLabel htmlFor={id}>{label}</FieldLabel>
          {description !== undefined && <FieldDescription>{description}</FieldDescription>}
        </FieldContent>
      </Field>
    </FieldGroup>
  );
}

export interface TextFieldProps {
  label: ReactNode;
  description?: ReactNode;
  type?: string;
  id: string;
  accept?: string;
  placeholder?: string;
  invalid?: boolean;
  value?: string;
  onValueChange?: (value: string) => void;
  onChange?: (event: ChangeEvent<HTMLInputElement>) => void;
  disabled?: boolean;
  maxLength?: number;
  tooltip?: ReactNode;
  required?: boolean;
}

export function TextField({
  label,
  description,
  type = "text",
  id,
  accept,
  placeholder = "",
  invalid,
  value,
  onValueChange,
  onChange,
  disabled,
  maxLength,
  tooltip,
  required,
}: TextFieldProps) {
  const input = (
    <TextInput
      id={id}
      type={type}
      accept={accept}
      placeholder={placeholder}
      value={value}
      disabled={disabled}
      maxLength={maxLength}
      required={required}
      aria-invalid={invalid || undefined}
      onChange={(event) => {
        onChange?.(event);
        onValueChange?.(event.target.value);
      }}
      className={cn("h-8 w-full", invalid && "border-red-500")}
      inputClassName={type === "file" ? "text-left" : "text-right"}
    />
  );
  return (
    <div className="flex w-full flex-col gap-2" data-disabled={disabled || undefined}>
      <Label htmlFor={id}>{label}</Label>
      {tooltip === undefined ? (
        input
      ) : (
        <Tooltip>
          <TooltipTrigger asChild>
            <div>{input}</div>
          </TooltipTrigger>
          <TooltipContent>{tooltip}</TooltipContent>
        </Tooltip>
      )}
      {description !== undefined && <FieldDescription>{description}</FieldDescription>}
    </div>
  );
}

export interface SwitchFieldProps {
  id: string;
  label: ReactNode;
  value: boolean;
  onSwitchChange: (value: boolean) => void;
  disabled?: boolean;
  className?: string;
  activeLabel?: string;
  inactiveLabel?: string;
  tooltip?: ReactNode;
}

export function SwitchField({
  id,
  label,
  value,
  onSwitchChange,
  disabled,
  className,
  activeLabel = "On",
  inactiveLabel = "Off",
}: SwitchFieldProps) {
  return (
    <div className={cn("flex w-full items-center justify-between gap-3", className)}>
      <Label htmlFor={id}>{label}</Label>
      <GlassPanel animated={false} className="rounded-full px-2 py-0" contentClassName="gap-2 p-1">
        <span className="text-xs">{value ? activeLabel : inactiveLabel}</span>
        <Switch id={id} checked={value} onCheckedChange={onSwitchChange} disabled={disabled} />
      </GlassPanel>
    </div>
  );
}
