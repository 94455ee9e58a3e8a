// @vitest-environment node
// The report goes over a real loopback HTTP server that answers as the feedback service would.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { afterEach, describe, expect, it } from "vitest";

import { feedbackDocument, submitFeedback, EMPTY_DRAFT } from "./feedback";

let server: Server | null = null;
const received: Array<{ method?: string; type?: string; body: string }> = [];

async function serve(respond: (request: IncomingMessage, response: ServerResponse) => void): Promise<string> {
  received.length = 0;
  server = createServer((request, response) => {
    let body = "";
    request.on("data", (piece) => (body += piece));
    request.on("end", () => {
      received.push({ method: request.method, type: request.headers["content-type"], body });
      respond(request, response);
    });
  });
  await new Promise<void>((resolve) => server!.listen(0, "127.0.0.1", resolve));
  return `http://127.0.0.1:${(server!.address() as AddressInfo).port}/`;
}

afterEach(async () => {
  server?.closeAllConnections();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve(null)));
  server = null;
});

const report = feedbackDocument(
  { ...EMPTY_DRAFT, title: "Crash", body: "It crashed." },
  { appName: "Solmere Hub", appVersion: "0.5.2", platform: "Unknown" },
);

describe("submitFeedback", () => {
  it("posts the document as JSON to the root path; 201 is accepted", async () => {
    const url = await serve((_request, response) => response.writeHead(201).end());
    await expect(submitFeedback(report, url)).resolves.toEqual({ ok: true });
    expect(received).toEqual([{ method: "POST", type: "application/json", body: JSON.stringify(report) }]);
  });

  it.each<[number, string | undefined, string]>([
    [500, "Internal Server Error", "Internal Server Error"],
    [200, "OK", "OK"], // only 201 counts as accepted
    [503, "", "503"], // an empty status text falls back to the number
  ])("status %d (%s) fails with %s", async (status, text, reason) => {
    const url = await serve((_request, response) => response.writeHead(status, text).end("ignored"));
    await expect(submitFeedback(report, url)).resolves.toEqual({ ok: false, reason });
  });

  it("reports a refused connection", async () => {
    const url = await serve(() => {});
    const closing = server!;
    server = null;
    await new Promise((resolve) => closing.close(resolve));
    const outcome = await submitFeedback(report, url);
    expect(outcome.ok).toBe(false);
    expect(outcome.ok ? "" : outcome.reason).toMatch(/fetch failed|ECONNREFUSED/);
  });

  it("gives up on a service that never answers", async () => {
    const url = await serve(() => {}); // holds the request open
    const outcome = await submitFeedback(report, url, 200);
    expect(outcome).toEqual({ ok: false, reason: "Error: no answer within 0.2 seconds" });
  });
});
