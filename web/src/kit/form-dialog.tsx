import type { MouseEvent, ReactNode, Ref } from "react";

import { Button, type ButtonProps } from "@/kit/button";
import {
  Dialog,
  DialogClose,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  DialogTrigger,
} from "@/kit/dialog";
import { cn } from "@/lib/cn";

export interface FormDialogProps {
  btnLabel: ReactNode;
  btnVariant?: ButtonProps["variant"];
  /** The button that opens the dialog. */
  btnRef?: Ref<HTMLButtonElement>;
  closeBtn?: boolean;
  title: ReactNode;
  description?: ReactNode;
  content?: ReactNode;
  footer?: boolean;
  leftBtnTxt?: ReactNode;
  rightBtnTxt?: ReactNode;
  rightBtnFunc?: (event: MouseEvent<HTMLButtonElement>) => void;
  className?: string;
  leftBtnType?: "button" | "submit" | "reset";
  rightBtnType?: "button" | "submit" | "reset";
  open: boolean;
  onOpenChange: (open: boolean) => void;
  leftBtnDisabled?: boolean;
  rightBtnDisabled?: boolean;
  /** Called when the form is submitted; the page is never navigated. */
  onSubmit?: () => void;
}

export function FormDialog({
  btnLabel,
  btnVariant = "default",
  btnRef,
  closeBtn = true,
  title,
  description,
  content,
  footer,
  leftBtnTxt,
  rightBtnTxt,
  rightBtnFunc,
  className,
  leftBtnType = "button",
  rightBtnType = "submit",
  open,
  onOpenChange,
  leftBtnDisabled,
  rightBtnDisabled,
  onSubmit,
}: FormDialogProps) {
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogTrigger asChild>
        <Button ref={btnRef} variant={btnVariant} className={className}>
          {btnLabel}
        </Button>
      </DialogTrigger>
      <DialogContent showCloseButton={closeBtn} className="sm:max-w-lg">
        {/* A form without an action would reload the page on submit; it never does. */}
        <form
          className="grid gap-4"
          onSubmit={(event) => {
            event.preventDefault();
            onSubmit?.();
          }}
        >
          <DialogHeader>
            <DialogTitle>{title}</DialogTitle>
            {description !== undefined && <DialogDescription className="text-white">{description}</DialogDescription>}
          </DialogHeader>
          {content}
          {footer && (
            <DialogFooter>
              <DialogClose asChild>
                <Button variant="secondary" type={leftBtnType} disabled={leftBtnDisabled}>
                  {leftBtnTxt}
                </Button>
              </DialogClose>
              <DialogClose asChild>
                <Button
                  variant="primary"
                  type={rightBtnType}
                  disabled={rightBtnDisabled}
                  className={cn(rightBtnDisabled && "opacity-50")}
                  onClick={rightBtnFunc}
                >
                  {rightBtnTxt}
                </Button>
              </DialogClose>
            </DialogFooter>
          )}
        </form>
      </DialogContent>
    </Dialog>
  );
}
