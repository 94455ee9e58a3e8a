import { fileURLToPath, URL } from "node:url";

import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The built page is embedded into the hub and served from the root of its own URI scheme,
// so every reference in it stays relative ("./assets/…") and nothing points at a host.
// Where feedback reports are posted; fixed at build time like the hub's update host.
const feedbackUrl = process.env.HUB_FEEDBACK_URL ?? "https://feedback.tervalune.com/";

export default defineConfig({
  base: "./",
  define: { __HUB_FEEDBACK_URL__: JSON.stringify(feedbackUrl) },
  plugins: [react(), tailwindcss()],
  resolve: {
    alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) },
  },
  server: {
    port: 3510,
    strictPort: true,
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    // Every image becomes a file of its own in dist/ rather than a data URL in the script.
    assetsInlineLimit: 0,
  },
  test: {
    include: ["src/**/*.test.{ts,tsx}"],
    environment: "jsdom",
    setupFiles: ["src/test/setup.ts"],
    // Caps, not waits: a test that passes ends as soon as it has, however high these are. Beside
    // five busy loops per core the longest tests took over 30 s, so the defaults (5 s per test,
    // 10 s per hook) cut off tests that were doing fine.
    testTimeout: 120_000,
    hookTimeout: 60_000,
    // Worker threads rather than a process per worker: on a busy machine a new process could
    // take longer than the runner's fixed minute to answer, and the suite takes about half as
    // long (beside five busy loops per core: 137 s against 272 s).
    pool: "threads",
  },
});
