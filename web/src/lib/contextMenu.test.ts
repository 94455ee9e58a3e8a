import { afterEach, describe, expect, it } from "vitest";

import { suppressBrowserMenu } from "./contextMenu";

let undo: (() => void) | undefined;

afterEach(() => {
  undo?.();
  undo = undefined;
  document.body.innerHTML = "";
});

/** Right-clicks the first element matching `selector`; true when the web view's menu may show. */
function menuShowsAt(markup: string, selector: string): boolean {
  document.body.innerHTML = markup;
  const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 2 });
  document.querySelector(selector)!.dispatchEvent(event);
  return !event.defaultPrevented;
}

describe("suppressBrowserMenu", () => {
  it.each([
    ["page text", "<p>Quennet</p>", "p", false],
    ["a button", "<button>Install</button>", "button", false],
    ["an image", '<img alt="Quennet">', "img", false],
    ["a check box", '<input type="checkbox">', "input", false],
    ["a text field", '<input type="text">', "input", true],
    ["a field without type", "<input>", "input", true],
    ["an email field", '<input type="email">', "input", true],
    ["a disabled text field", '<input type="text" disabled>', "input", false],
    ["a text area", "<textarea></textarea>", "textarea", true],
    ["text inside an editable block", "<div contenteditable><b>x</b></div>", "b", true],
    ["a block made not editable", '<div contenteditable="false"><b>x</b></div>', "b", false],
  ])("%s", (_name, markup, selector, shows) => {
    undo = suppressBrowserMenu();
    expect(menuShowsAt(markup, selector)).toBe(shows);
  });

  it("leaves the menu alone once undone, and also when the page stops the event", () => {
    undo = suppressBrowserMenu();
    document.body.innerHTML = "<div><p>Quennet</p></div>";
    document.querySelector("div")!.addEventListener("contextmenu", (event) => event.stopPropagation());
    const stopped = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    document.querySelector("p")!.dispatchEvent(stopped);
    expect(stopped.defaultPrevented).toBe(true);
    undo();
    undo = undefined;
    expect(menuShowsAt("<p>Quennet</p>", "p")).toBe(true);
  });
});
