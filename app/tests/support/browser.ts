// Debian's Chromium through playwright-core, with pages whose
// `window.__QUORVEL__` talks to a quorvel-testhost child.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { inject } from "vitest";
import { loadPages, ORIGIN, servePages, type BuiltPages } from "./pages";
import { screenshotDir } from "./paths";
import type { HostLine, TestHost } from "./testhost";

export const CHROMIUM = "/usr/bin/chromium";

export interface LaunchOptions {
  // Software WebGL (SwiftShader); without it the page has no WebGL at all.
  webgl?: boolean;
  // Scroll bars drawn as a desktop browser draws them (headless hides them).
  scrollbars?: boolean;
}

export async function launchBrowser(options: LaunchOptions = {}): Promise<Browser> {
  const args = [
    "--no-sandbox",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    ...(options.webgl ? ["--use-angle=swiftshader", "--enable-unsafe-swiftshader"] : ["--disable-gpu"]),
  ];
  // playwright-core starts it headless with a fresh, empty profile.
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args,
    ...(options.scrollbars ? { ignoreDefaultArgs: ["--hide-scrollbars"] } : {}),
  });
}

let built: BuiltPages | undefined;
// The pages the global set-up built for this run.
export function builtPages(): BuiltPages {
  built ??= loadPages(inject("pageDist"));
  return built;
}

export interface Invocation {
  cmd: string;
  args: Record<string, unknown>;
}

// Answers a platform command ("plugin:…") in place of the desktop shell;
// undefined passes the command on to the test host.
export type PlatformHandler = (cmd: string, args: Record<string, unknown>) => unknown;

export interface OpenOptions {
  path?: string;
  label?: string;
  os?: string;
  viewport?: { width: number; height: number };
  platform?: PlatformHandler;
  // Holds the answer to a command back for this many milliseconds (0: none),
  // so a test can make answers arrive out of order.
  delayReply?: (cmd: string, args: Record<string, unknown>) => number;
  // Web storage entries in place before the page's own scripts run (at each load), so a
  // test needs no first load and reload to give the page a stored state.
  localStorage?: Record<string, string>;
}

export interface BoundPage {
  page: Page;
  context: BrowserContext;
  label: string;
  // Every invoke the page made, in order.
  calls: Invocation[];
  // "→cmd" when the page invoked it, "←cmd" when its answer was handed to the page.
  log: string[];
  // Page errors and console errors.
  errors: string[];
  violations(): Promise<string[]>;
  // Waits until every line the host wrote so far has reached the page.
  settle(): Promise<void>;
  close(): Promise<void>;
}

type Delivery =
  | { kind: "reply"; id: number; ok: boolean; value?: unknown; error?: string }
  | { kind: "event"; event: string; payload: unknown };

// Runs in the page before any of its scripts: the same object the desktop
// shell defines, posting through a binding and fed through `__quorvelDeliver`.
// Like the shell's, it hands the bytes of "session:output" over as a Uint8Array
// (when the payload's "data" is an array of bytes; anything else as it came).
function installBridge({ label, os }: { label: string; os: string }) {
  const isByte = (v: unknown) => Number.isInteger(v) && (v as number) >= 0 && (v as number) <= 255;
  const withBytes = (event: string, payload: unknown) => {
    const p = payload as { data?: unknown } | null;
    if (event !== "session:output" || !p || typeof p !== "object" || !Array.isArray(p.data) || !p.data.every(isByte)) {
      return payload;
    }
    return { ...p, data: Uint8Array.from(p.data as number[]) };
  };
  type Waiter = { resolve: (v: unknown) => void; reject: (e: unknown) => void };
  const w = window as unknown as Record<string, unknown>;
  const pending = new Map<number, Waiter>();
  const listeners = new Map<string, Set<(e: { event: string; payload: unknown }) => void>>();
  const violations: string[] = [];
  let next = 1;
  document.addEventListener("securitypolicyviolation", (e) =>
    violations.push(`${e.violatedDirective} ${e.blockedURI}`),
  );
  Object.defineProperty(w, "__violations", { value: violations });
  Object.defineProperty(w, "__quorvelDeliver", {
    value: (batch: Delivery[]) => {
      for (const d of batch) {
        if (d.kind === "reply") {
          const waiter = pending.get(d.id);
          if (!waiter) continue;
          pending.delete(d.id);
          if (d.ok) waiter.resolve(d.value ?? null);
          else waiter.reject(d.error ?? "");
        } else {
          const set = listeners.get(d.event);
          if (!set) continue;
          const payload = withBytes(d.event, d.payload);
          for (const h of [...set]) {
            try {
              h({ event: d.event, payload });
            } catch (err) {
              console.error(err);
            }
          }
        }
      }
    },
  });
  w.__QUORVEL__ = Object.freeze({
    label,
    os,
    invoke(cmd: string, args: Record<string, unknown> = {}) {
      const id = next++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        const post = w.__quorvelPost as (json: string) => Promise<void>;
        post(JSON.stringify({ id, cmd, args: args ?? {} })).catch((e) => {
          pending.delete(id);
          reject(String(e));
        });
      });
    },
    listen(event: string, handler: (e: { event: string; payload: unknown }) => void) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const mine = (e: { event: string; payload: unknown }) => handler(e);
      set.add(mine);
      return Promise.resolve(() => {
        listeners.get(event)?.delete(mine);
      });
    },
  });
}

// Opens a page in its own context, bound to `host` as the window `label`.
export async function openPage(browser: Browser, host: TestHost, options: OpenOptions = {}): Promise<BoundPage> {
  const label = options.label ?? "main";
  const os = options.os ?? "linux";
  const pages = builtPages();
  const context = await browser.newContext({ viewport: options.viewport ?? { width: 1200, height: 800 } });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: ORIGIN });
  await servePages(context, pages);

  const calls: Invocation[] = [];
  const log: string[] = [];
  const errors: string[] = [];
  // Page request id → host request id; replies and events reach the page in
  // the order the host wrote them, through one queue.
  const toPage = new Map<number, { id: number; cmd: string; args: Record<string, unknown> }>();
  const queue: Delivery[] = [];
  let page: Page | undefined;
  let flushing: Promise<void> = Promise.resolve();
  let closed = false;

  const flush = () => {
    flushing = flushing.then(async () => {
      if (closed || !page || queue.length === 0) return;
      const batch = queue.splice(0, queue.length);
      await page.evaluate((b) => (window as unknown as { __quorvelDeliver(b: unknown): void }).__quorvelDeliver(b), batch).catch(() => {});
    });
  };
  const deliver = (d: Delivery) => {
    queue.push(d);
    flush();
  };

  const stopLines = host.onLines((line: HostLine) => {
    if (line.kind === "reply") {
      const asked = toPage.get(line.id);
      if (asked === undefined) return;
      toPage.delete(line.id);
      const reply = () => {
        log.push(`←${asked.cmd}`);
        deliver({ kind: "reply", id: asked.id, ok: line.ok, value: line.value, error: line.error });
      };
      const hold = options.delayReply?.(asked.cmd, asked.args) ?? 0;
      if (hold > 0) setTimeout(reply, hold);
      else reply();
    } else if (line.window === null || line.window === label) {
      deliver({ kind: "event", event: line.event, payload: line.payload });
    }
  });

  await context.exposeBinding("__quorvelPost", async (_source, json: string) => {
    const msg = JSON.parse(json) as { id: number; cmd: string; args: Record<string, unknown> };
    calls.push({ cmd: msg.cmd, args: msg.args });
    log.push(`→${msg.cmd}`);
    if (options.platform && msg.cmd.startsWith("plugin:")) {
      try {
        const value = await options.platform(msg.cmd, msg.args);
        if (value !== undefined) {
          log.push(`←${msg.cmd}`);
          deliver({ kind: "reply", id: msg.id, ok: true, value });
          return;
        }
      } catch (e) {
        log.push(`←${msg.cmd}`);
        deliver({ kind: "reply", id: msg.id, ok: false, error: e instanceof Error ? e.message : String(e) });
        return;
      }
    }
    toPage.set(host.send(msg.cmd, msg.args, label), { id: msg.id, cmd: msg.cmd, args: msg.args });
  });
  await context.addInitScript(installBridge, { label, os });
  if (options.localStorage) {
    await context.addInitScript((entries: Record<string, string>) => {
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, options.localStorage);
  }

  page = await context.newPage();
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  const response = await page.goto(ORIGIN + (options.path ?? "/"));
  if (response?.status() !== 200) throw new Error(`${options.path} answered ${response?.status()}`);

  const p = page;
  return {
    page: p,
    context,
    label,
    calls,
    log,
    errors,
    violations: () => p.evaluate(() => (window as unknown as { __violations: string[] }).__violations),
    settle: async () => {
      await host.request("get_app_info");
      await flushing;
    },
    close: async () => {
      closed = true;
      stopLines();
      await context.close();
    },
  };
}

// Saves a screenshot under build/page-screenshots (never committed).
export async function saveScreenshot(page: Page, name: string): Promise<string> {
  mkdirSync(screenshotDir, { recursive: true });
  const path = join(screenshotDir, `${name}.png`);
  await page.screenshot({ path });
  return path;
}
