import { describe, expect, it } from "vitest";

import { pathLinePieces } from "./paths";

describe("pathLinePieces", () => {
  it.each([
    ["an absolute path", "/Applications/Quennet.app", ["/", "Applications/", "Quennet.app"]],
    ["a folder with a trailing separator", "/opt/Tervalune/", ["/", "opt/", "Tervalune/"]],
    ["a relative name", "Quennet.app", ["Quennet.app"]],
    ["blanks and hyphens inside names", "/Shared Accounts/my-app.app", ["/", "Shared Accounts/", "my-app.app"]],
    ["doubled separators", "/a//b", ["/", "a/", "/", "b"]],
    ["nothing", "", []],
  ])("%s", (_name, path, pieces) => {
    expect(pathLinePieces(path)).toEqual(pieces);
    // Nothing is lost: the pieces give the path back.
    expect(pieces.join("")).toBe(path);
  });
});
