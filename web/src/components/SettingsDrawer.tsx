import { logger } from "@/lib/logger";
import { ChevronRight, RotateCcw, X } from "lucide-react";
import { useEffect, useRef, useState, type MouseEvent } from "react";

import { BreakableText } from "@/components/BreakableText";
import { useAppUpdate } from "@/context/AppUpdateProvider";
import { useFocusAfterAction } from "@/hooks/useFocusAfterAction";
import { BackgroundSettings } from "@/kit/background";
import { Button } from "@/kit/button";
import { SimpleCard } from "@/kit/card";
import { Drawer, DrawerClose, DrawerContent, DrawerDescription, DrawerHeader, DrawerTitle, DrawerTrigger } from "@/kit/drawer";
import { FeedbackForm, useFeedbackState, useFeedbackValidation } from "@/kit/FeedbackForm";
import { GlassPanel } from "@/kit/glass-panel";
import { ProgressBar } from "@/kit/progress";
import { Separator } from "@/kit/separator";
import { percentOf } from "@/lib/catalogue";
import { restartApp } from "@/lib/commands";
import { gatherDiagnostics } from "@/lib/diagnostics";
import { Channel } from "@/lib/native";
import type { UpdateProgressMessage } from "@/lib/types";

function updateErrorText(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}

/** What the section says of the hub's own update: a failed check is never taken for "no update". */
function updateLine(updateAvailable: boolean, latestVersion: string, checkFailed: boolean): string {
  if (updateAvailable) return `Update available${latestVersion !== "" ? ` · ${latestVersion}` : ""}`;
  return checkFailed ? "Couldn’t check for updates." : "You’re on the latest version.";
}

/** The settings drawer and its trigger; its state lives as long as the page. */
export function SettingsDrawer({ buttonStyle }: { buttonStyle: string }) {
  const { appVersion, latestVersion, updateAvailable, checkFailed, checkAgainIfFailed, updateApp } = useAppUpdate();
  const [open, setOpen] = useState(false);
  const [updating, setUpdating] = useState(false);
  const [progress, setProgress] = useState(0);
  const [updateError, setUpdateError] = useState<string | null>(null);
  const [diagnostics, setDiagnostics] = useState<string | null>(null);
  // The typed report outlives the drawer: closing it does not throw away a half-written bug report.
  const feedback = useFeedbackState();
  const validation = useFeedbackValidation(feedback.draft);
  const updateNow = useRef<HTMLButtonElement>(null);
  const report = useRef<HTMLButtonElement>(null);
  const returnFocus = useFocusAfterAction();

  const gathered = useRef(false);
  useEffect(() => {
    if (gathered.current) return;
    gathered.current = true;
    gatherDiagnostics().then(setDiagnostics, (failure) => logger.error("Error fetching system diagnostics:", failure));
  }, []);

  const readyToRestart = !updating && progress === 100 && updateError === null;

  // "Update now" is disabled while its run is under way, which takes the focus from it. When the
  // run fails or finds nothing to install, the button is there again, to try once more; when it
  // succeeds, the button goes, and the focus goes on to the next control of the card rather than
  // to "Restart app", which would end the hub and whatever it is doing with one more key.
  const runUpdate = async (event: MouseEvent<HTMLButtonElement>) => {
    const pressed = event.currentTarget;
    setUpdating(true);
    setProgress(0);
    setUpdateError(null);
    let running = true;
    const channel = new Channel<UpdateProgressMessage>((message) => {
      if (!running) return;
      if (message.type === "downloading") {
        const payload = message.payload as { downloaded?: unknown; total?: unknown } | undefined;
        const percent = percentOf(payload?.downloaded, payload?.total);
        if (percent !== null) setProgress(percent);
      } else if (message.type === "finished") {
        setProgress(100);
      }
    });
    try {
      // The native side answers "success" only once the update is in place, so that answer
      // offers the restart even if the "finished" message got lost; "noUpdateAvailable" means
      // its own check found nothing to install, and there is nothing to restart into.
      const outcome = await updateApp(channel);
      if (outcome === "success") setProgress(100);
    } catch (failure) {
      logger.error(failure);
      setUpdateError(updateErrorText(failure));
    } finally {
      running = false;
      setUpdating(false);
      returnFocus([updateNow.current, report.current], pressed);
    }
  };

  // A check that failed is tried again when the user comes back to look.
  const openOrClose = (next: boolean) => {
    setOpen(next);
    if (next) checkAgainIfFailed();
  };

  const restart = () => {
    restartApp().catch((failure) => logger.error("Error restarting app:", failure));
  };

  return (
    <Drawer direction="right" open={open} onOpenChange={openOrClose} shouldScaleBackground={false}>
      <DrawerTrigger asChild>
        <button type="button" className={buttonStyle}>
          Settings
        </button>
      </DrawerTrigger>
      {/* The glass panel that fills it blurs the page behind; a blur of the drawer's own under it would not show. */}
      <DrawerContent className="border-l-0 bg-black/40 p-0 shadow-none backdrop-blur-none">
        <GlassPanel className="h-full rounded-none p-0" contentClassName="h-full flex-col items-stretch gap-0 p-0">
          <div className="flex items-start justify-between">
            <DrawerHeader>
              <DrawerTitle className="text-white">Settings</DrawerTitle>
              <DrawerDescription className="text-white">Configure the hub experience and application updates.</DrawerDescription>
            </DrawerHeader>
            <DrawerClose aria-label="Close settings" className="cursor-pointer border-0 bg-transparent p-4 text-white">
              <X size={18} />
            </DrawerClose>
          </div>
          <div className="flex flex-1 flex-col justify-between gap-3 overflow-y-auto p-2">
            <BackgroundSettings />
            <SimpleCard
              className="w-full"
              title="App Info"
              content={
                <div className="flex flex-col gap-3 text-sm" data-testid="app-info">
                  <p>Version: {appVersion}</p>
                  <p>{updateLine(updateAvailable, latestVersion, checkFailed)}</p>
                  {updateAvailable && !readyToRestart && (
                    <Button
                      ref={updateNow}
                      variant="primary"
                      className="brightness-125 backdrop-blur-xl"
                      disabled={updating}
                      onClick={(event) => void runUpdate(event)}
                    >
                      {updating ? (
                        "Updating…"
                      ) : (
                        <>
                          Update now
                          <ChevronRight size={16} />
                        </>
                      )}
                    </Button>
                  )}
                  {updating && (
                    <div className="flex flex-col gap-1">
                      <span>{`Downloading update: \u00a0${progress}%`}</span>
                      <ProgressBar value={progress} />
                    </div>
                  )}
                  {updateError !== null && <p className="text-red-400 [overflow-wrap:anywhere]">Update failed: <BreakableText text={updateError} /></p>}
                  {readyToRestart && (
                    <>
                      <Separator />
                      <p>Update downloaded. Restart to apply.</p>
                      <Button variant="success" onClick={restart}>
                        <RotateCcw size={16} />
                        Restart app
                      </Button>
                    </>
                  )}
                  <Separator />
                  <p>"Please feel free to share any feedback, or report any bugs you have encountered."</p>
                  <FeedbackForm
                    appName="Solmere Hub"
                    appVersion={appVersion || "Unknown"}
                    platform={diagnostics ?? "Unknown"}
                    state={feedback}
                    errors={validation.errors}
                    validate={validation.validate}
                    resetValidation={validation.resetValidation}
                    btnRef={report}
                  />
                </div>
              }
            />
          </div>
        </GlassPanel>
      </DrawerContent>
    </Drawer>
  );
}
