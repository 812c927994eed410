// Debian's Chromium through playwright-core, with pages whose
// `window.__QUORVEL__` is the shell's own binding script talking to a
// quorvel-testhost child.
import { randomBytes } from "node:crypto";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { inject } from "vitest";
import { CLOSE_REQUESTED_EVENT } from "../../src/shell/platform";
import { loadPages, ORIGIN, servePages, type BuiltPages } from "./pages";
import { bridgeScriptPath, screenshotDir } from "./paths";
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
  // Holds the answer to a command back for this many milliseconds (0: none), or until
  // the promise settles, so a test can make answers arrive out of order or late.
  delayReply?: (cmd: string, args: Record<string, unknown>) => number | Promise<unknown>;
  // Holds an event of the host, and everything after it, back until the promise settles,
  // so a test can see the page between two events the host writes at once.
  holdEvent?: (event: string, payload: unknown) => Promise<unknown> | undefined;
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
  // Output entries handed to the binding's `_d` so far, and the seqs it reported back
  // as taken in (the shell holds a session's output until then).
  output: { sent: number; consumed: number[] };
  violations(): Promise<string[]>;
  // Delivers an event as the back end's are, after every line the host wrote before.
  emit(event: string, payload: unknown): Promise<void>;
  // Waits until every line the host wrote so far has reached the page.
  settle(): Promise<void>;
  close(): Promise<void>;
}

// The shell's binding script: the very file the shell embeds, its markers filled in as
// the shell fills them (each once; texts as ASCII JSON string literals).
export const HANDLER = "quorvel";
export function bindingScript(label: string, os: string, nonce: string): string {
  const literal = (s: string) =>
    JSON.stringify(s).replace(/[\u0080-\uffff]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, "0")}`);
  const fills: [string, string][] = [
    ["@LABEL@", literal(label)],
    ["@OS@", literal(os)],
    ["@NONCE@", literal(nonce)],
    ["@CLOSE_REQUESTED@", literal(CLOSE_REQUESTED_EVENT)],
    ["@HANDLER@", HANDLER],
  ];
  let text = readFileSync(bridgeScriptPath, "utf8");
  for (const [marker, value] of fills) text = text.replace(marker, () => value);
  const left = /@[A-Z_]+@/.exec(text);
  if (left) throw new Error(`the binding script has a marker the page tests do not fill: ${left[0]}`);
  return text;
}

// What reaches the page, in one FIFO as in the shell: the answer to a post (the reply's
// JSON text), or an event.
type Delivery = { kind: "reply"; id: number; text: string } | { kind: "event"; event: string; payload: unknown };
// One step of a delivery into the page: a reply, or a batch of events for the binding's
// `_d` with the output bytes beside it (base64).
type PageItem = { reply: number; text: string } | { batch: string; bytes: string };

// Runs in the page before the binding script: the message handler port WebKit gives the
// shell's script (postMessage answers a promise of the reply's text), here posting through
// Playwright's binding, and the delivery of replies and event batches in their order.
function installPort({ handler }: { handler: string }) {
  const w = window as unknown as Record<string, unknown>;
  const violations: string[] = [];
  document.addEventListener("securitypolicyviolation", (e) =>
    violations.push(`${e.violatedDirective} ${e.blockedURI}`),
  );
  Object.defineProperty(w, "__violations", { value: violations });
  const waiting = new Map<number, (text: string) => void>();
  // From a fresh start at each load, so a late reply to the document before never
  // answers a post of this one.
  let next = Math.floor(Math.random() * 2 ** 40);
  const port = {
    postMessage(text: unknown): Promise<string> {
      return new Promise((resolve, reject) => {
        const id = next++;
        waiting.set(id, resolve);
        const post = w.__quorvelPost as (id: number, text: string) => Promise<void>;
        post(id, String(text)).catch((e: unknown) => {
          waiting.delete(id);
          reject(e);
        });
      });
    },
  };
  Object.defineProperty(w, "webkit", { value: Object.freeze({ messageHandlers: Object.freeze({ [handler]: port }) }) });
  Object.defineProperty(w, "__quorvelDeliver", {
    value: (items: PageItem[]) => {
      const binding = w.__QUORVEL__ as { _d?: (batch: string, bytes: Uint8Array) => void } | undefined;
      for (const item of items) {
        if ("reply" in item) {
          const resolve = waiting.get(item.reply);
          waiting.delete(item.reply);
          resolve?.(item.text);
        } else {
          const raw = atob(item.bytes);
          const bytes = new Uint8Array(raw.length);
          for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
          binding?._d?.(item.batch, bytes);
        }
      }
    },
  });
}

const isByte = (v: unknown) => Number.isInteger(v) && (v as number) >= 0 && (v as number) <= 255;

// The events as the shell batches them: a "session:output" payload's bytes (when its
// "data" is an array of bytes) go beside the JSON under the next output seq.
function toPageItems(queue: Delivery[], nextSeq: () => number): PageItem[] {
  const items: PageItem[] = [];
  let entries: unknown[] = [];
  let bytes: Buffer[] = [];
  const endBatch = () => {
    if (entries.length === 0) return;
    items.push({ batch: JSON.stringify(entries), bytes: Buffer.concat(bytes).toString("base64") });
    entries = [];
    bytes = [];
  };
  for (const d of queue) {
    if (d.kind === "reply") {
      endBatch();
      items.push({ reply: d.id, text: d.text });
      continue;
    }
    const p = d.payload as { data?: unknown } | null;
    if (d.event === "session:output" && p && typeof p === "object" && Array.isArray(p.data) && p.data.every(isByte)) {
      const { data, ...rest } = p as { data: number[] };
      entries.push([d.event, rest, 1, data.length, nextSeq()]);
      bytes.push(Buffer.from(data));
    } else {
      entries.push([d.event, d.payload ?? null]);
    }
  }
  endBatch();
  return items;
}

const okText = (value: unknown) => `{"ok":true,"value":${JSON.stringify(value ?? null)}}`;
const errorText = (error: string) => `{"ok":false,"error":${JSON.stringify(error)}}`;

// The calls the shell answers itself: the binding's reports of consumed output and of
// close-request listeners.
const CONSUMED = "plugin:event|consumed";
const OWN_CALLS = new Set(["plugin:event|listen", "plugin:event|unlisten"]);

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
  const output = { sent: 0, consumed: [] as number[] };
  const nonce = randomBytes(24).toString("base64url");
  // Host request id → the page's post it answers; replies and events reach the page in
  // the order the host wrote them, through one queue.
  const toPage = new Map<number, { id: number; cmd: string; args: Record<string, unknown> }>();
  const queue: Delivery[] = [];
  let page: Page | undefined;
  let flushing: Promise<void> = Promise.resolve();
  let closed = false;

  const flush = () => {
    flushing = flushing.then(async () => {
      if (closed || !page || queue.length === 0) return;
      const items = toPageItems(queue.splice(0, queue.length), () => output.sent++);
      await page.evaluate((b) => (window as unknown as { __quorvelDeliver(b: unknown): void }).__quorvelDeliver(b), items).catch(() => {});
    });
    return flushing;
  };
  // Deliveries behind a held event wait here, in order, until it is let go.
  let held: Delivery[] | null = null;
  const deliver = (d: Delivery) => {
    if (held) {
      held.push(d);
      return flushing;
    }
    queue.push(d);
    return flush();
  };
  // A hold while another holds waits behind the first, which lets both go.
  const holdThen = (hold: Promise<unknown>, d: Delivery) => {
    if (held) {
      held.push(d);
      return;
    }
    const behind: Delivery[] = [d];
    held = behind;
    const release = () => {
      held = null;
      queue.push(...behind);
      void flush();
    };
    void hold.then(release, release);
  };

  const stopLines = host.onLines((line: HostLine) => {
    if (line.kind === "reply") {
      const asked = toPage.get(line.id);
      if (asked === undefined) return;
      toPage.delete(line.id);
      const reply = () => {
        log.push(`←${asked.cmd}`);
        void deliver({ kind: "reply", id: asked.id, text: line.ok ? okText(line.value) : errorText(line.error ?? "") });
      };
      const hold = options.delayReply?.(asked.cmd, asked.args) ?? 0;
      if (typeof hold !== "number") void hold.then(reply, reply);
      else if (hold > 0) setTimeout(reply, hold);
      else reply();
    } else if (line.window === null || line.window === label) {
      const d: Delivery = { kind: "event", event: line.event, payload: line.payload };
      const hold = options.holdEvent?.(line.event, line.payload);
      if (hold) holdThen(hold, d);
      else void deliver(d);
    }
  });

  // A post of the binding script, checked and answered as the shell does.
  await context.exposeBinding("__quorvelPost", async (_source, id: number, text: string) => {
    const answer = (cmd: string | null, reply: string) => {
      if (cmd !== null) log.push(`←${cmd}`);
      void deliver({ kind: "reply", id, text: reply });
    };
    let msg: { nonce?: unknown; cmd?: unknown; args?: unknown };
    try {
      msg = JSON.parse(text) as typeof msg;
    } catch (e) {
      return answer(null, errorText(`invalid invocation: ${String(e)}`));
    }
    if (msg.nonce !== nonce) return answer(null, errorText("invocation refused: not from this window's page"));
    if (typeof msg.cmd !== "string") return answer(null, errorText("invalid invocation: `cmd` must be a string"));
    const cmd = msg.cmd;
    const args = (msg.args ?? {}) as Record<string, unknown>;
    if (cmd === CONSUMED) {
      output.consumed.push(...((args.seqs as number[] | undefined) ?? []));
      return answer(null, okText(null));
    }
    calls.push({ cmd, args });
    log.push(`→${cmd}`);
    if (options.platform && cmd.startsWith("plugin:")) {
      try {
        const value = await options.platform(cmd, args);
        if (value !== undefined) return answer(cmd, okText(value));
      } catch (e) {
        return answer(cmd, errorText(e instanceof Error ? e.message : String(e)));
      }
    }
    if (OWN_CALLS.has(cmd)) return answer(cmd, okText(null));
    toPage.set(host.send(cmd, args, label), { id, cmd, args });
  });
  await context.addInitScript(installPort, { handler: HANDLER });
  await context.addInitScript({ content: bindingScript(label, os, nonce) });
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
    output,
    violations: () => p.evaluate(() => (window as unknown as { __violations: string[] }).__violations),
    emit: (event, payload) => deliver({ kind: "event", event, payload }),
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
