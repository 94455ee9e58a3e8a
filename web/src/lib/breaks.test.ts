import { describe, expect, it } from "vitest";

import { addressBreakPieces } from "./breaks";

// Atomic pieces in brackets, ordinary text as it stands.
function shown(text: string): string[] {
  return addressBreakPieces(text).map((piece) => (piece.atomic ? `[${piece.text}]` : piece.text));
}

describe("addressBreakPieces", () => {
  it.each([
    [
      "a URL breaks after each separator, never between the slashes of its scheme",
      "https://localhost:4431/software/quennet-pro/updater/latest.json",
      ["[https://]", "[localhost:4431/]", "[software/]", "[quennet-pro/]", "[updater/]", "[latest.]", "[json]"],
    ],
    [
      "a query breaks after its question mark and ampersands",
      "https://a.example/find?app=quennet&os=macos",
      ["[https://]", "[a.]", "[example/]", "[find?]", "[app=quennet&]", "[os=macos]"],
    ],
    [
      "the words of an error chain around a URL stay ordinary text",
      "failed to resolve release: error sending request for url (https://h.example/latest.json): refused",
      ["failed to resolve release: error sending request for url ", "[(https://]", "[h.]", "[example/]", "[latest.]", "[json):]", " refused"],
    ],
    ["a path", "/Users/me/Quennet.app", ["[/]", "[Users/]", "[me/]", "[Quennet.]", "[app]"]],
    ["version numbers and abbreviations stay ordinary text", "version 1.2.0, e.g. latest.", ["version 1.2.0, e.g. latest."]],
    ["a long dotted name without a slash", "id com.tervalune.solmere-hub.quennet", ["id ", "[com.]", "[tervalune.]", "[solmere-hub.]", "[quennet]"]],
    ["a trailing separator does not end a piece", "see https://a.example/.", ["see ", "[https://]", "[a.]", "[example/.]"]],
    ["a long run without any separator is one atomic piece", "x".repeat(40), [`[${"x".repeat(40)}]`]],
    ["plain text", "connection refused", ["connection refused"]],
    ["nothing", "", []],
  ])("%s", (_name, text, pieces) => {
    expect(shown(text)).toEqual(pieces);
    // Nothing is lost or added: the pieces give the text back.
    expect(addressBreakPieces(text).map((piece) => piece.text).join("")).toBe(text);
  });
});
