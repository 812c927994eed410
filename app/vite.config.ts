import { resolve } from "node:path";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";
import { checkPagePolicy } from "./scripts/page-policy.ts";

const root = import.meta.dirname;

export default defineConfig({
  base: "/",
  plugins: [react(), tailwindcss(), checkPagePolicy()],
  // The desktop tests' build also carries the page's test hook; the shipped one does not.
  define: { __QUORVEL_TEST_HOOK__: JSON.stringify(process.env.QUORVEL_TEST_HOOK === "1") },
  // Development build: the shell loads the page from this loopback server.
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    // Every asset is its own file: the embedded table serves them by path.
    assetsInlineLimit: 0,
    // WebKitGTK and Chromium both know modulepreload.
    modulePreload: { polyfill: false },
    rolldownOptions: {
      input: {
        main: resolve(root, "index.html"),
        "mini-window": resolve(root, "src/mini-window.html"),
      },
      output: {
        // One chunk shared by both pages: UI libraries, design tokens, the
        // command and event client and the views both pages show.
        codeSplitting: {
          groups: [{ name: "tokens", test: /node_modules|[\\/]src[\\/](lib|shell|styles|terminal)[\\/]/ }],
        },
      },
    },
  },
  test: {
    include: ["tests/**/*.test.{ts,tsx}"],
    environment: "node",
    // Builds the pages once for every browser test file.
    globalSetup: ["./tests/support/global-setup.ts"],
    // Browser tests poll what a page shows. The limit only guards against a hang: a
    // crowded two-core machine took more than 10 s over an upload that was only slow.
    expect: { poll: { timeout: 30_000 } },
    // A test host that does not end within 10 s of its input closing is killed: a hook
    // that stops one needs more than that.
    hookTimeout: 30_000,
    reporters: ["default", "./tests/summary-reporter.ts"],
  },
});
