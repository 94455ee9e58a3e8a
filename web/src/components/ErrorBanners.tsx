import { BreakableText } from "@/components/BreakableText";

export interface InstallError {
  message: string;
  diagnosticsPath: string | null;
}

export function InstallErrorBanner({ error, onDismiss }: { error: InstallError; onDismiss: () => void }) {
  return (
    <div role="alert" data-testid="install-error" className="flex w-full items-start justify-between gap-3 bg-red-600 px-4 py-2 text-white">
      <div className="min-w-0 [overflow-wrap:anywhere]">
        <p>
          Error: <BreakableText text={error.message} />
        </p>
        {error.diagnosticsPath ? (
          <p>
            Diagnostics log: <BreakableText text={error.diagnosticsPath} />
          </p>
        ) : null}
      </div>
      <button
        type="button"
        aria-label="Dismiss install error"
        onClick={onDismiss}
        className="shrink-0 cursor-pointer rounded px-2 py-0.5 underline hover:bg-black/20"
      >
        Dismiss
      </button>
    </div>
  );
}

export function GeneralErrorBanner({ text }: { text: string }) {
  return (
    <div role="alert" data-testid="general-error" className="w-full bg-red-600 px-4 py-2 text-white [overflow-wrap:anywhere]">
      Error: <BreakableText text={text} />
    </div>
  );
}
