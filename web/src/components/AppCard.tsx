import { CloudDownload, EllipsisVertical, ExternalLink } from "lucide-react";
import { useState, type CSSProperties, type MouseEvent } from "react";

import { AppDetailsDialog } from "@/components/AppDetailsDialog";
import { useLinesThatFit } from "@/hooks/useLinesThatFit";
import { Badge } from "@/kit/badge";
import { Card } from "@/kit/card";
import { Dialog, DialogTrigger } from "@/kit/dialog";
import { nobgIconPath } from "@/lib/catalogue";
import type { AppChannelInfo, AppEntry, AppStatus } from "@/lib/types";

// A neutral placeholder for an entry without an icon, drawn here rather than fetched.
export const PLACEHOLDER_ICON =
  "data:image/svg+xml," +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64"><rect width="64" height="64" rx="14" fill="#3f3f46"/><circle cx="32" cy="26" r="10" fill="#a1a1aa"/><rect x="16" y="40" width="32" height="12" rx="6" fill="#a1a1aa"/></svg>',
  );

export interface AppCardProps {
  app: AppEntry;
  status?: AppStatus;
  remoteInfo?: AppChannelInfo;
  remoteLoading: boolean;
  remoteError: string | null;
  updateAvailable: boolean;
  isLoading: boolean;
  canDownload: boolean;
  downloadInProgress: boolean;
  installButtonLabel: string;
  downloadPercent: number | null;
  onLaunchApp: (appId: string) => Promise<void>;
  onInstall: () => Promise<boolean>;
  onUninstall: () => Promise<void>;
  onSetInstallPath: () => Promise<void>;
}

const iconButton = "cursor-pointer border-0 bg-transparent p-1 text-white transition-transform duration-200 hover:scale-125";

function CardIcon({ app }: { app: AppEntry }) {
  const [nobgMissing, setNobgMissing] = useState(false);
  const icon = app.icon;
  if (icon && icon.endsWith(".svg")) {
    // The background-free twin shows at rest; a missing twin falls back to the full icon.
    const restImage = nobgMissing ? icon : nobgIconPath(icon);
    return (
      <div className="relative size-32 shrink-0">
        <img
          src={restImage}
          alt={app.display_name}
          onError={() => setNobgMissing(true)}
          className="absolute inset-0 size-full opacity-100 transition-opacity duration-500 ease-in-out group-hover/card:opacity-0"
        />
        <img
          src={icon}
          alt={app.display_name}
          className="absolute inset-0 size-full opacity-0 transition-opacity duration-500 ease-in-out group-hover/card:opacity-100"
        />
      </div>
    );
  }
  // The same square as the twin images, whatever the picture's own size, so that every card's
  // text starts at the same place.
  return (
    <div className="size-32 shrink-0">
      <img src={icon || PLACEHOLDER_ICON} alt={app.display_name} className="size-full object-contain" />
    </div>
  );
}

export function AppCard(props: AppCardProps) {
  // The details dialog's root holds the whole card, so that the button that opens the dialog is
  // its trigger, and the focus goes back to that button when the dialog closes (to the menu
  // button that replaced the download button, when an install finished meanwhile). The root
  // draws nothing of its own.
  return (
    <Dialog>
      <CardFace {...props} />
    </Dialog>
  );
}

function CardFace(props: AppCardProps) {
  const { app, status } = props;
  const description = useLinesThatFit<HTMLDivElement, HTMLParagraphElement>();
  const installed = status?.installed === true;

  const onCardClick = (event: MouseEvent<HTMLDivElement>) => {
    // Clicks inside the details dialog reach this handler through React's tree although the
    // dialog is drawn elsewhere in the document: only clicks on the card itself launch.
    if (!(event.target instanceof Node) || !event.currentTarget.contains(event.target)) return;
    if (installed) void props.onLaunchApp(app.id);
  };
  const stop = (event: MouseEvent) => event.stopPropagation();

  return (
    <Card
      data-testid="app-card"
      data-app-id={app.id}
      data-installed={installed}
      data-status-loaded={status !== undefined}
      onClick={onCardClick}
      className="app-card group/card relative m-3 h-38 max-w-xl flex-row gap-2 border-0 bg-white/20 p-2"
    >
      <div className="flex items-center">
        <CardIcon app={app} />
      </div>
      <div className="flex min-w-0 flex-1 flex-col gap-1 pt-2">
        {/* The name takes the room the buttons leave it, two lines at most; the whole name is
            in its title and in the details dialog. The buttons stand at the card's top right. */}
        <div className="flex items-start gap-2">
          <div className="flex min-w-0 flex-1 flex-col items-start gap-1">
            <span title={app.display_name} className="line-clamp-2 max-w-full text-xl font-bold text-white [overflow-wrap:anywhere]">
              {app.display_name}
            </span>
            {app.early_access === true && (
              <Badge className="border border-amber-400/30 bg-amber-400/80">Early Access</Badge>
            )}
          </div>
          {/* The button that opens the dialog is one button, whatever it shows: the download
              button until the application is installed, the menu button after. An install or
              uninstall that ends after its dialog was closed (the focus back on that button) then
              leaves the focus where it was, rather than on a button that went. */}
          <div className="-mt-2 mr-2 flex shrink-0 items-center gap-1">
            {installed && props.updateAvailable && (
              <Badge variant="primary" className="h-6">
                Update
              </Badge>
            )}
            {installed && (
              <button
                type="button"
                aria-label={`Open ${app.display_name}`}
                className={iconButton}
                onClick={(event) => {
                  stop(event);
                  void props.onLaunchApp(app.id);
                }}
              >
                <ExternalLink className="size-5" />
              </button>
            )}
            {!installed && app.coming_soon === true ? (
              <Badge className="bg-blue-600">Coming Soon!</Badge>
            ) : (
              <DialogTrigger asChild>
                <button
                  type="button"
                  aria-label={`${installed ? "Details of" : "Download"} ${app.display_name}`}
                  className={installed ? iconButton : `${iconButton} scale-110 hover:text-sky-300 hover:brightness-125`}
                  onClick={stop}
                >
                  {installed ? <EllipsisVertical className="size-5" /> : <CloudDownload className="size-5" />}
                </button>
              </DialogTrigger>
            )}
          </div>
        </div>
        {/* The description gets the room under the title block and shows as many whole lines
            as fit there, the last one ending in an ellipsis; the details dialog shows it whole. */}
        <div ref={description.room} className="min-h-0 flex-1 overflow-hidden">
          <p
            ref={description.text}
            style={{ "--description-lines": description.lines } as CSSProperties}
            className="app-card-description w-70 max-w-full text-white"
          >
            {app.description}
          </p>
        </div>
      </div>
      <AppDetailsDialog
        app={app}
        status={status}
        remoteInfo={props.remoteInfo}
        remoteError={props.remoteError}
        remoteLoading={props.remoteLoading}
        isLoading={props.isLoading}
        canDownload={props.canDownload}
        downloadInProgress={props.downloadInProgress}
        updateAvailable={props.updateAvailable}
        installButtonLabel={props.installButtonLabel}
        downloadPercent={props.downloadPercent}
        onInstall={props.onInstall}
        onUninstall={props.onUninstall}
        onSetInstallPath={props.onSetInstallPath}
      />
    </Card>
  );
}
