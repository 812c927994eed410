// The built pages, served on the loopback origin the tests use with the
// content security policy the program sends.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, relative, sep } from "node:path";
import type { BrowserContext } from "playwright-core";
import { build } from "vite";
import { scriptHash } from "../../scripts/page-policy-core.mjs";
import { appDir, testHostPath } from "./paths";

export const ORIGIN = "http://localhost";

export interface BuiltPages {
  dir: string;
  files: Map<string, Buffer>;
  policy: string;
}

function walk(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? walk(join(dir, e.name)) : [join(dir, e.name)],
  );
}

// The policy the program sends with these pages: the test host prints it with
// the hash of every built script added, as the shell adds the embedded ones.
function pagePolicy(files: Map<string, Buffer>): string {
  const hashes = [...files]
    .filter(([k]) => k.endsWith(".js"))
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
    .map(([, data]) => scriptHash(data));
  return execFileSync(testHostPath(), ["--page-policy", ...hashes], { encoding: "utf8", timeout: 60_000 }).trim();
}

export function loadPages(dir: string): BuiltPages {
  const files = new Map(walk(dir).map((p) => ["/" + relative(dir, p).split(sep).join("/"), readFileSync(p)]));
  return { dir, files, policy: pagePolicy(files) };
}

// Builds the product pages plus test-only entries (paths relative to app/)
// into a fresh folder. The product's own build output is not touched.
export async function buildPages(testEntries: Record<string, string> = {}): Promise<string> {
  const dir = mkdtempSync(join(tmpdir(), "quorvel-pages-"));
  const input = Object.fromEntries(Object.entries(testEntries).map(([k, v]) => [k, join(appDir, v)]));
  await build({
    root: appDir,
    configFile: join(appDir, "vite.config.ts"),
    logLevel: "silent",
    build: { outDir: dir, emptyOutDir: true, rolldownOptions: { input } },
    // With the page's test hook, as the desktop tests build it.
    define: { __QUORVEL_TEST_HOOK__: "true" },
  });
  return dir;
}

const mime: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".ttf": "font/ttf",
};

// Answers every request to the origin from the built files, as the shell's
// scheme handler does: the policy on documents, nosniff on everything.
// `extra` adds documents of the test's own (served under the same policy).
export async function servePages(
  context: BrowserContext,
  pages: BuiltPages,
  extra: Record<string, string> = {},
): Promise<void> {
  await context.route(`${ORIGIN}/**`, (route) => {
    const url = new URL(route.request().url());
    const key = url.pathname === "/" ? "/index.html" : url.pathname;
    const body = extra[key] ?? pages.files.get(key);
    if (body === undefined) return route.fulfill({ status: 404, body: "" });
    const type = mime[extname(key)] ?? "application/octet-stream";
    return route.fulfill({
      status: 200,
      headers: {
        "content-type": type,
        "x-content-type-options": "nosniff",
        ...(type.startsWith("text/html") ? { "content-security-policy": pages.policy } : {}),
      },
      body,
    });
  });
}
