import * as VisuallyHidden from "@radix-ui/react-visually-hidden";
import { FolderOpen, X } from "lucide-react";
import { useLayoutEffect, useRef, type FocusEvent, type MouseEvent } from "react";

import { BreakableText } from "@/components/BreakableText";
import { focusIsLost, useFocusAfterAction } from "@/hooks/useFocusAfterAction";
import { useScrollsWhenTaller } from "@/hooks/useScrollsWhenTaller";
import { Badge } from "@/kit/badge";
import { Button } from "@/kit/button";
import { Card } from "@/kit/card";
import { DialogClose, DialogContent, DialogDescription, DialogTitle } from "@/kit/dialog";
import { ProgressBar } from "@/kit/progress";
import { Separator } from "@/kit/separator";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/kit/tooltip";
import { cn } from "@/lib/cn";
import { pathLinePieces } from "@/lib/paths";
import type { AppChannelInfo, AppEntry, AppStatus } from "@/lib/types";

export interface AppDetailsDialogProps {
  app: AppEntry;
  status?: AppStatus;
  remoteInfo?: AppChannelInfo;
  remoteError: string | null;
  remoteLoading: boolean;
  isLoading: boolean;
  canDownload: boolean;
  downloadInProgress: boolean;
  updateAvailable: boolean;
  installButtonLabel: string;
  downloadPercent: number | null;
  /** Resolves true when the install or update went through, false when it failed. */
  onInstall: () => Promise<boolean>;
  onUninstall: () => Promise<void>;
  onSetInstallPath: () => Promise<void>;
}

const caption = "text-[0.82rem] font-bold uppercase tracking-[0.08em] text-white/60";
const footerButton = "min-h-12 w-full rounded-[0.9rem]";

// The dialog's focus trap moves the focus round its controls without scrolling (from the last
// control back to the first, and on opening): bring the focused control into view whatever moved
// the focus there. Nothing moves when it already shows.
function scrollFocusedIntoView(event: FocusEvent<HTMLDivElement>) {
  if (event.target instanceof HTMLElement) event.target.scrollIntoView({ block: "nearest", inline: "nearest" });
}

/** The details dialog's content; the card holds the dialog's root and the buttons that open it. */
export function AppDetailsDialog(props: AppDetailsDialogProps) {
  const { app, status } = props;
  const installedVersion = status?.installed_version ?? "";
  const latestVersion = props.remoteInfo?.version ?? "";
  const path = status?.install_path?.trim() ?? "";
  const installed = status?.installed === true;
  const upToDate = installed && installedVersion !== "" && latestVersion !== "" && installedVersion === latestVersion;
  const installLabel = !props.canDownload
    ? "Install unavailable"
    : props.downloadInProgress
      ? "Downloading…"
      : props.installButtonLabel;
  const updateLabel = !props.canDownload ? "Update unavailable" : props.downloadInProgress ? "Downloading…" : "Update";
  const remoteError = props.remoteError ?? "";
  const showStatusSection = latestVersion !== "" || props.remoteLoading || remoteError !== "" || props.downloadInProgress;
  const showUpdate = installed && props.updateAvailable;
  const descriptionId = app.id ? `app-modal-description-${app.id}` : undefined;
  const scrolling = useScrollsWhenTaller<HTMLDivElement>();
  const locate = useRef<HTMLButtonElement>(null);
  const returnFocus = useFocusAfterAction();

  // Where the keys go on once an install or update ends. Its button is disabled while it runs,
  // which takes the focus from it. After an install, Uninstall stands where Install stood, and
  // after an update the Update button goes: the focus goes to Locate, the button beside it that
  // stays where it is and removes nothing. After a failure the pressed button is there again,
  // to try once more.
  const startInstall = async (event: MouseEvent<HTMLButtonElement>) => {
    const pressed = event.currentTarget;
    const succeeded = await props.onInstall();
    returnFocus(succeeded ? [locate.current] : [pressed, locate.current], pressed);
  };

  // The status decides which buttons the footer holds: a focused button that goes (Install once
  // the status says installed, Uninstall once it no longer does, Update once the installed
  // version is the latest) gives the focus to Locate. Rows above the footer come and go with the
  // status (the path once installed, the download's progress): the focused control is kept in
  // view.
  const footer = `${installed} ${showUpdate}`;
  const shown = useRef({ box: scrolling.element, footer });
  useLayoutEffect(() => {
    const box = scrolling.element;
    const changed = box !== null && shown.current.box === box && shown.current.footer !== footer;
    shown.current = { box, footer };
    if (changed && focusIsLost()) locate.current?.focus();
    const focused = document.activeElement;
    if (focused instanceof HTMLElement && box?.contains(focused)) focused.scrollIntoView({ block: "nearest", inline: "nearest" });
  }, [footer, path, showStatusSection, props.downloadInProgress, scrolling.element, scrolling.taller]);

  return (
    <>
      <DialogContent
        showCloseButton={false}
        aria-describedby={descriptionId}
        // The page behind at 30 % brightness under the overlay's 50 % black: the same picture as a
        // backdrop filter, without a filter pass over the whole window in every frame.
        overlayClassName="bg-black/85"
        className="w-[min(35rem,calc(100vw-2rem))] max-w-none border-0 bg-transparent p-0 shadow-none sm:max-w-none"
      >
        <VisuallyHidden.Root>
          <DialogTitle>{app.display_name}</DialogTitle>
          <DialogDescription>{app.description}</DialogDescription>
        </VisuallyHidden.Root>
        {/* A grid item: without min-w-0 it would widen to a long path instead of cutting it off.
            The vendor's description may be of any length: the card stops a margin short of the
            window's height and scrolls inside itself, so that its name, its close button and its
            buttons stay within reach. The card scrolls, not the dialog around it, so that its
            shadow is not cut off, and only while its content is taller than it. A control that
            takes the focus is scrolled into view with the card's padding around it, so that its
            focus ring shows whole. */}
        <Card
          ref={scrolling.box}
          className={cn(
            "max-h-[calc(100vh-2rem)] min-w-0 gap-4 rounded-[1.75rem] border-0 bg-white/20 px-5 py-0 text-[#f7f7f8] backdrop-blur-sm [&_button]:scroll-my-5",
            scrolling.taller && "overflow-y-auto",
          )}
          onFocus={scrollFocusedIntoView}
        >
          <div className="flex items-start gap-3 pt-5">
            {app.icon ? (
              <img src={app.icon} alt="" className="size-14 rounded-xl drop-shadow-lg" />
            ) : (
              <div aria-hidden="true" className="flex size-14 items-center justify-center rounded-xl bg-white/12 text-xl font-bold text-white">
                {Array.from(app.display_name)[0] ?? ""}
              </div>
            )}
            <div className="flex min-w-0 flex-1 flex-col gap-1">
              <span className="text-[1.7rem] font-bold leading-tight [overflow-wrap:anywhere] sm:text-[2rem]">{app.display_name}</span>
              <div className="flex flex-wrap gap-1">
                {app.early_access === true && (
                  <Badge className="border border-amber-400/30 bg-amber-400/80">Early Access</Badge>
                )}
                {installed ? <Badge variant="success">Installed</Badge> : <Badge variant="secondary">Not installed</Badge>}
                {props.updateAvailable && <Badge variant="primary">Update available</Badge>}
                {app.coming_soon === true && <Badge variant="secondary">Coming soon</Badge>}
                {installedVersion !== "" && <Badge>v{installedVersion}</Badge>}
              </div>
            </div>
            <DialogClose aria-label="Close app details" className="cursor-pointer p-1">
              <X size={18} />
            </DialogClose>
          </div>

          <div className="flex flex-col gap-3">
            <p id={descriptionId} className="text-[0.98rem] leading-[1.6] text-white/92 [overflow-wrap:anywhere]">
              {app.description}
            </p>
            {latestVersion !== "" && (
              <div>
                <div className={caption}>Latest</div>
                <div>
                  {latestVersion}
                  {upToDate ? " · Up to date" : ""}
                </div>
              </div>
            )}
            {path !== "" && (
              <div className="flex flex-col gap-1">
                <div className={caption}>Path</div>
                <Tooltip delayDuration={0}>
                  <TooltipTrigger asChild>
                    <button
                      type="button"
                      aria-label={`Installed path: ${path}`}
                      className="w-full cursor-default truncate rounded-lg bg-white/6 px-3 py-2 text-left"
                    >
                      {path}
                    </button>
                  </TooltipTrigger>
                  {/* Below the button, clear of the captions above it. A long path wraps only
                      after a separator: each piece is one block that a line breaks around, not
                      inside (at a blank or a hyphen), unless the piece alone is wider than a line. */}
                  <TooltipContent side="bottom" sideOffset={8}>
                    {pathLinePieces(path).map((piece, index) => (
                      <span key={index} className="inline-block max-w-full [overflow-wrap:anywhere]">
                        {piece}
                      </span>
                    ))}
                  </TooltipContent>
                </Tooltip>
              </div>
            )}
            {showStatusSection && (
              <>
                <Separator className="opacity-50" />
                {props.remoteLoading && <p>Checking for the latest version…</p>}
                {remoteError !== "" && (
                  <p className="text-[#ff9b9b] [overflow-wrap:anywhere]">
                    Failed to check latest version: <BreakableText text={remoteError} />
                  </p>
                )}
                {props.downloadInProgress && (
                  <div className="flex flex-col gap-1">
                    <div className="flex justify-between">
                      <span>Downloading installer</span>
                      <span>{props.downloadPercent ?? 0}%</span>
                    </div>
                    <ProgressBar
                      value={props.downloadPercent ?? 0}
                      className="h-[0.45rem] rounded-full bg-white/8"
                      indicatorClassName="rounded-full bg-linear-to-r from-[#2d7fff] to-[#7bc1ff]"
                    />
                  </div>
                )}
              </>
            )}
          </div>

          <div className="flex flex-col gap-2 pb-5">
            {!installed && (
              <p className="text-center text-[0.78rem] text-white/40">Installed to a custom location? Use Locate to find it.</p>
            )}
            <div className={cn("grid gap-2", showUpdate ? "grid-cols-3" : "grid-cols-2")}>
              <Button
                ref={locate}
                variant="secondary"
                className={footerButton}
                disabled={props.isLoading || props.downloadInProgress}
                onClick={() => void props.onSetInstallPath()}
              >
                <FolderOpen className="size-4" />
                Locate
              </Button>
              {/* Install and Uninstall are two buttons, not one that changes its text: a focus on
                  Install never turns into a focus on Uninstall. */}
              {installed ? (
                <Button key="uninstall" variant="destructive" className={footerButton} onClick={() => void props.onUninstall()}>
                  Uninstall
                </Button>
              ) : (
                <Button
                  key="install"
                  variant="primary"
                  className={footerButton}
                  disabled={props.isLoading || !props.canDownload}
                  onClick={(event) => void startInstall(event)}
                >
                  {installLabel}
                </Button>
              )}
              {showUpdate && (
                <Button
                  variant="primary"
                  className={footerButton}
                  disabled={props.isLoading || props.downloadInProgress || !props.canDownload}
                  onClick={(event) => void startInstall(event)}
                >
                  {updateLabel}
                </Button>
              )}
            </div>
          </div>
        </Card>
      </DialogContent>
    </>
  );
}
