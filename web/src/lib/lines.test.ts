import { describe, expect, it } from "vitest";

import { lineHeightOf, linesThatFit } from "./lines";

describe("linesThatFit", () => {
  it.each([
    ["a room of exactly four lines", 84, 21, 4],
    ["a room a hair short of four lines, as layout rounds it", 83.6, 21, 4],
    ["a room short of four lines by more than rounding", 83, 21, 3],
    ["a room of two and a half lines", 52.5, 21, 2],
    ["a room smaller than one line still shows one", 10, 21, 1],
    ["nothing laid out yet", 0, 21, undefined],
    ["an unusable line height", 84, Number.NaN, undefined],
  ])("%s", (_, room, lineHeight, expected) => {
    expect(linesThatFit(room, lineHeight)).toBe(expected);
  });
});

describe("lineHeightOf", () => {
  it("reads a line height in pixels, and takes a normal one from the font size", () => {
    const element = document.createElement("p");
    document.body.append(element);
    element.style.lineHeight = "21px";
    expect(lineHeightOf(element)).toBe(21);
    element.style.lineHeight = "normal";
    element.style.fontSize = "20px";
    expect(lineHeightOf(element)).toBe(24);
    element.remove();
  });
});
