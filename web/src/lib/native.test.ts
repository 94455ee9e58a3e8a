import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { Channel, charCodesOf, invoke } from "./native";

type Posted = { cmd: string; args?: unknown; bytes?: string };

interface TestWindow {
  webkit?: unknown;
  __solmereIpc: { deliver(id: number, message: unknown): void; end(id: number): void };
}
const page = globalThis as unknown as TestWindow;

let posted: Posted[] = [];
let wire: unknown[] = [];
let reply: (message: Posted) => unknown = () => ({ ok: true, value: null });

beforeEach(() => {
  posted = [];
  wire = [];
  reply = () => ({ ok: true, value: null });
  page.webkit = {
    messageHandlers: {
      invoke: {
        // Calls arrive as JSON text, byte bodies as objects; both are recorded as objects.
        postMessage: async (message: string | Posted) => {
          wire.push(message);
          const call = typeof message === "string" ? (JSON.parse(message) as Posted) : message;
          posted.push(call);
          return JSON.stringify(reply(call));
        },
      },
    },
  };
});

afterEach(() => {
  delete page.webkit;
});

describe("invoke", () => {
  it("resolves with the value of a successful reply", async () => {
    reply = () => ({ ok: true, value: { appVersion: "0.5.2" } });
    await expect(invoke("get_system_diagnostics")).resolves.toEqual({ appVersion: "0.5.2" });
    expect(posted).toEqual([{ cmd: "get_system_diagnostics", args: {} }]);
  });

  it("rejects with the JSON error value, string or object", async () => {
    reply = () => ({ ok: false, error: "Command nope not found" });
    await expect(invoke("nope")).rejects.toBe("Command nope not found");
    const payload = { code: "unknown_app", diagnosticsPath: null, message: "m", retryable: false, stage: "resolve" };
    reply = () => ({ ok: false, error: payload });
    await expect(invoke("get_app_status", { appId: "x" })).rejects.toEqual(payload);
  });

  it("sends byte bodies as bytes and channels as their handle text", async () => {
    await invoke("upload", new Uint8Array([1, 2, 255]));
    await invoke("upload", new Uint8Array([7, 8]).buffer);
    const channel = new Channel();
    await invoke("install_or_update", { appId: "a", progressChannel: channel });
    expect(posted[0]).toEqual({ cmd: "upload", bytes: "\u0001\u0002\u00ff" });
    expect(posted[1]).toEqual({ cmd: "upload", bytes: "\u0007\u0008" });
    expect(posted[2]).toEqual({ cmd: "install_or_update", args: { appId: "a", progressChannel: `__CHANNEL__:${channel.id}` } });
  });

  it("posts a call as the JSON text of {cmd, args} and a byte body as an object", async () => {
    await invoke("set_app_order", { order: ["b", "a"] });
    await invoke("upload", new Uint8Array([3]));
    expect(wire[0]).toBe('{"cmd":"set_app_order","args":{"order":["b","a"]}}');
    expect(wire[1]).toEqual({ cmd: "upload", bytes: "\u0003" });
  });

  it("writes every byte value, across chunk boundaries, as one character of that code", () => {
    const bytes = Uint8Array.from({ length: 0x8000 * 2 + 7 }, (_, i) => (i * 7) % 256);
    const text = charCodesOf(bytes);
    expect(text.length).toBe(bytes.length);
    expect(Array.from(text, (c) => c.charCodeAt(0))).toEqual(Array.from(bytes));
    expect(charCodesOf(new Uint8Array(0))).toBe("");
  });

  it("rejects when the page runs outside the hub", async () => {
    delete page.webkit;
    await expect(invoke("get_apps")).rejects.toThrow("the native bridge is not available");
  });
});

describe("Channel", () => {
  it("delivers messages to its own handler in order and learns when it ends", async () => {
    const seen: unknown[] = [];
    const other: unknown[] = [];
    const channel = new Channel((m) => seen.push(m));
    const second = new Channel((m) => other.push(m));
    expect(second.id).not.toBe(channel.id);
    page.__solmereIpc.deliver(channel.id, { state: "resolvingRelease" });
    page.__solmereIpc.deliver(second.id, "elsewhere");
    page.__solmereIpc.deliver(channel.id, { state: "planning" });
    page.__solmereIpc.end(channel.id);
    page.__solmereIpc.deliver(channel.id, { state: "late" });
    await channel.closed;
    expect(channel.isClosed).toBe(true);
    expect(seen).toEqual([{ state: "resolvingRelease" }, { state: "planning" }]);
    expect(other).toEqual(["elsewhere"]);
    expect(second.isClosed).toBe(false);
  });
});

describe("a failed call's channels", () => {
  const bridgeGone = () => delete page.webkit;
  const postRefused = () => {
    page.webkit = { messageHandlers: { invoke: { postMessage: () => Promise.reject(new Error("no reply")) } } };
  };
  const replyUnreadable = () => {
    page.webkit = { messageHandlers: { invoke: { postMessage: async () => "not JSON" } } };
  };
  const commandUnknown = () => {
    reply = () => ({ ok: false, error: "Command nope not found" });
  };

  it.each([
    ["the bridge is not there", bridgeGone],
    ["the post is refused", postRefused],
    ["the reply cannot be read", replyUnreadable],
    ["the command rejects", commandUnknown],
  ])("are released when %s", async (_name, fail) => {
    fail();
    const seen: unknown[] = [];
    const channel = new Channel((m) => seen.push(m));
    const nested = new Channel();
    await expect(invoke("nope", { progressChannel: channel, more: { inner: [nested] } })).rejects.toBeDefined();
    expect(channel.isClosed).toBe(true);
    expect(nested.isClosed).toBe(true);
    await channel.closed;
    // Its number no longer reaches it.
    page.__solmereIpc.deliver(channel.id, "late");
    expect(seen).toEqual([]);
  });

  it("stay open after a successful call until the native side releases them", async () => {
    const channel = new Channel();
    await invoke("install_or_update", { appId: "a", progressChannel: channel });
    expect(channel.isClosed).toBe(false);
    page.__solmereIpc.end(channel.id);
    expect(channel.isClosed).toBe(true);
  });
});
