import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState, type ReactNode } from "react";
import { describe, expect, it, vi } from "vitest";

import { useAppContext } from "@/context/AppContext";
import { useAppUpdate } from "@/context/AppUpdateProvider";
import { useAppBackground } from "@/kit/background";
import { Dialog, DialogContent, DialogTitle } from "@/kit/dialog";
import { FormDialog } from "@/kit/form-dialog";
import { ProgressBar, ProgressLabel } from "@/kit/progress";

describe("progress", () => {
  it.each<[number | null | undefined, string]>([
    [undefined, ""],
    [null, ""],
    [99.5, "100%"],
    [42.4, "42%"],
  ])("label for %s reads %j", (value, text) => {
    const { container } = render(<ProgressLabel value={value} />);
    expect(container.textContent).toBe(text);
  });

  it("draws an empty bar without a value and clamps the bar", () => {
    const { container, rerender } = render(<ProgressBar />);
    const indicator = () => container.querySelector<HTMLElement>('[data-slot="progress-indicator"]')!;
    expect(indicator().style.transform).toBe("translateX(-100%)");
    rerender(<ProgressBar value={140} />);
    expect(indicator().style.transform).toBe("translateX(-0%)");
  });
});

describe("dialogs", () => {
  it.each<[boolean | undefined, number]>([
    [undefined, 1],
    [true, 1],
    [false, 0],
  ])("showCloseButton %s gives %d corner close buttons", (showCloseButton, count) => {
    render(
      <Dialog open>
        <DialogContent showCloseButton={showCloseButton} aria-describedby={undefined}>
          <DialogTitle>t</DialogTitle>
        </DialogContent>
      </Dialog>,
    );
    expect(screen.queryAllByRole("button", { name: "Close" })).toHaveLength(count);
  });

  function Harness({ onRight }: { onRight: (event: React.MouseEvent<HTMLButtonElement>) => void }) {
    const [open, setOpen] = useState(true);
    return (
      <FormDialog
        btnLabel="Open"
        title="Form"
        open={open}
        onOpenChange={setOpen}
        footer
        leftBtnTxt="Left"
        rightBtnTxt="Right"
        rightBtnFunc={onRight}
      />
    );
  }

  it("a footer button whose handler prevents the default keeps the dialog open; the other closes it", async () => {
    const user = userEvent.setup();
    const onRight = vi.fn((event: React.MouseEvent) => event.preventDefault());
    render(<Harness onRight={onRight} />);
    await user.click(screen.getByRole("button", { name: "Right" }));
    expect(onRight).toHaveBeenCalledOnce();
    expect(screen.getByRole("dialog")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Left" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });
});

describe("hooks outside their providers", () => {
  function Use({ hook }: { hook: () => unknown }): ReactNode {
    hook();
    return null;
  }
  it.each<[string, () => unknown, string]>([
    ["useAppContext", useAppContext, "useAppContext must be used within an AppProvider"],
    ["useAppUpdate", useAppUpdate, "useAppUpdate must be used within AppUpdateProvider"],
    ["useAppBackground", useAppBackground, "useAppBackground must be used within <AppBackground>."],
  ])("%s fails with its text", (_name, hook, text) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Use hook={hook} />)).toThrow(text);
  });
});
