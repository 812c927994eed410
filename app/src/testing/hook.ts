// The page's test hook, in the desktop tests' and benchmarks' build only (never in the
// shipped page): what the page shows (terminals, tabs, sessions) as data, and waits that
// wake on the page's own events instead of polling on time.
import type { Terminal } from "@xterm/xterm";
import { bridge } from "../lib/bridge";
import { keys } from "../lib/keys";

export interface HookEvent {
  seq: number;
  name: string;
  detail: Record<string, unknown>;
  at: number;
}

export interface TerminalState {
  session: string;
  // The buffer's lines (scrollback and screen, a wrapped row joined to the row before),
  // trailing blanks cut; with `last`, only the last that many rows that are not empty,
  // up to the cursor.
  lines: string[];
  cursor: { x: number; y: number };
  cols: number;
  rows: number;
  renderer: "webgl" | "dom";
  // Writes the emulator has parsed so far.
  parsed: number;
}

export type Outcome = { ok: true; value: unknown } | { ok: false; error: unknown; type: string };

interface Attached {
  session: string;
  term: Terminal;
  parsed: number;
}

const attached: Attached[] = [];
// Every event but parsed output, which only wakes the waits (a flood parses thousands).
const log: HookEvent[] = [];
const waits = new Set<() => void>();
let seq = 0;
let woken = false;

// Runs every pending check once per task, however many events came in it.
function wake() {
  if (woken) return;
  woken = true;
  queueMicrotask(() => {
    woken = false;
    for (const w of [...waits]) w();
  });
}

function emit(name: string, detail: Record<string, unknown> = {}, keep = true) {
  if (keep) log.push({ seq: ++seq, name, detail, at: performance.now() });
  wake();
}

function termOf(session?: string): Attached | undefined {
  if (session) return attached.find((a) => a.session === session);
  // The first terminal in the document, as a user reads the page.
  const el = document.querySelector<HTMLElement>("[data-terminal-session]");
  const first = el?.dataset.terminalSession;
  return first ? attached.find((a) => a.session === first) : undefined;
}

function lineAt(term: Terminal, y: number) {
  return (term.buffer.active.getLine(y)?.translateToString(true) ?? "").trimEnd();
}

function terminal(session?: string, last = 0): TerminalState | null {
  const a = termOf(session);
  if (!a) return null;
  const b = a.term.buffer.active;
  const cursorLine = b.baseY + b.cursorY;
  const lines: string[] = [];
  if (last > 0) {
    for (let y = cursorLine; y >= 0 && lines.length < last; y--) {
      const l = lineAt(a.term, y);
      if (l !== "") lines.unshift(l);
    }
  } else {
    // A row the emulator wrapped onto the next is one line with it, as the shell wrote it.
    for (let y = 0; y < b.length; y++) {
      const line = b.getLine(y);
      const text = line?.translateToString(!b.getLine(y + 1)?.isWrapped) ?? "";
      if (line?.isWrapped && lines.length > 0) lines[lines.length - 1] += text;
      else lines.push(text);
    }
    for (let i = 0; i < lines.length; i++) lines[i] = lines[i].trimEnd();
    while (lines.length > 0 && lines[lines.length - 1] === "") lines.pop();
  }
  return {
    session: a.session,
    lines,
    cursor: { x: b.cursorX, y: cursorLine },
    cols: a.term.cols,
    rows: a.term.rows,
    renderer: a.term.element?.querySelector("canvas") ? "webgl" : "dom",
    parsed: a.parsed,
  };
}

function tabs() {
  return [...document.querySelectorAll<HTMLElement>("[data-tab]")].map((t) => ({
    id: t.dataset.tab ?? "",
    label: t.querySelector("[data-tab-label]")?.textContent ?? "",
    active: t.getAttribute("aria-selected") === "true",
  }));
}

// Resolves with the first truthy value of `check`, tried now and again after every page
// event (a change of the document, parsed output, focus, a key, web storage, a bridge
// event recorded); rejects once `limit` passed without one.
function until<T>(check: () => T | Promise<T>, limit = 60000, what = String(check)): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    let running = false;
    let again = false;
    let done = false;
    const finish = (f: () => void) => {
      done = true;
      waits.delete(attempt);
      clearTimeout(timer);
      f();
    };
    const attempt = () => {
      if (done) return;
      if (running) {
        again = true;
        return;
      }
      running = true;
      Promise.resolve()
        .then(check)
        .then(
          (v) => {
            running = false;
            if (v) finish(() => resolve(v));
            else if (again) {
              again = false;
              attempt();
            }
          },
          (e) => finish(() => reject(e)),
        );
    };
    const timer = setTimeout(() => finish(() => reject(new Error("timed out waiting for " + what))), limit);
    waits.add(attempt);
    attempt();
  });
}

// The first event named `name` whose detail `match` takes, recorded since `since` (a
// sequence number from `mark()`; by default any recorded so far) or still to come.
function waitFor(name: string, match: (d: Record<string, unknown>) => unknown = () => true, limit = 60000, since = 0) {
  return until(() => log.find((e) => e.seq > since && e.name === name && match(e.detail)), limit, name);
}

const listened = new Set<string>();

const hook = {
  // Called by the terminal view's controller.
  attach(session: string, term: Terminal) {
    const a: Attached = { session, term, parsed: 0 };
    attached.push(a);
    term.onWriteParsed(() => {
      a.parsed++;
      emit("output", { session }, false);
    });
    emit("terminal-opened", { session });
  },
  // The view's start-up has ended: its first fit and the size checks after it are done.
  started(term: Terminal) {
    const a = attached.find((x) => x.term === term);
    if (a) emit("terminal-started", { session: a.session });
  },
  detach(term: Terminal) {
    const i = attached.findIndex((a) => a.term === term);
    if (i < 0) return;
    const [a] = attached.splice(i, 1);
    emit("terminal-closed", { session: a.session });
  },
  // The emulator itself (benchmarks time its parser and feed it).
  emulator: (session?: string) => termOf(session)?.term ?? null,
  terminal,
  terminals: () => attached.map((a) => a.session),
  tabs,
  activeTab: () => tabs().find((t) => t.active) ?? null,
  // The sessions the session list shows.
  sessions: () => [...document.querySelectorAll<HTMLElement>("[data-session]")].map((s) => s.dataset.session ?? ""),
  events: (name?: string) => (name ? log.filter((e) => e.name === name) : [...log]),
  mark: () => seq,
  until,
  waitFor,
  // Records the bridge's events of this name as "bridge:<name>" page events.
  async listen(event: string) {
    if (listened.has(event)) return;
    listened.add(event);
    await bridge()?.listen(event, (e) => emit("bridge:" + event, { payload: e.payload as unknown }));
  },
  // A command's outcome as data.
  invoke(cmd: string, args: Record<string, unknown> = {}): Promise<Outcome> {
    return bridge()!.invoke(cmd, args).then(
      (value) => ({ ok: true as const, value }),
      (error: unknown) => ({ ok: false as const, error, type: typeof error }),
    );
  },
  // Clicks the first element matching `selector` (whose text holds `text`, if given)
  // once it is there.
  async click(selector: string, text?: string, limit = 60000) {
    const el = await until(
      () =>
        [...document.querySelectorAll<HTMLElement>(selector)].find((e) => text === undefined || e.textContent?.includes(text)),
      limit,
      selector,
    );
    el!.click();
    return true;
  },
  // Where the next key goes, as the page's key owner sees it: a session id, an overlay's
  // kind, "field", "held" or null.
  keysTarget: () => keys.keysTarget(),
  rect(selector: string) {
    const r = document.querySelector(selector)?.getBoundingClientRect();
    return r ? { left: r.left, top: r.top, width: r.width, height: r.height, right: r.right, bottom: r.bottom } : null;
  },
  // After `n` animation frames: what the renderers draw on them is on the canvas.
  async frames(n = 2) {
    for (let i = 0; i < n; i++) await new Promise((r) => requestAnimationFrame(r));
    return true;
  },
};

export type QuorvelTestHook = typeof hook;

declare global {
  interface Window {
    __quorvelTest?: QuorvelTestHook;
  }
}

function install() {
  let shownTabs = new Set<string>();
  let selected: string | null = null;
  let dialogs = 0;
  const observe = () => {
    const now = tabs();
    const ids = new Set(now.map((t) => t.id));
    for (const id of ids) if (!shownTabs.has(id)) emit("tab-opened", { id });
    for (const id of shownTabs) if (!ids.has(id)) emit("tab-closed", { id });
    shownTabs = ids;
    const active = now.find((t) => t.active)?.id ?? null;
    if (active !== selected && active !== null) emit("tab-selected", { id: active });
    selected = active;
    const open = document.querySelectorAll('[role="dialog"]');
    if (open.length > dialogs) {
      const d = open[open.length - 1];
      emit("dialog-shown", { label: d.getAttribute("aria-label") ?? d.querySelector("h1,h2,h3")?.textContent ?? "" });
    } else if (open.length < dialogs) emit("dialog-closed");
    dialogs = open.length;
    wake();
  };
  new MutationObserver(observe).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  for (const type of ["focusin", "focusout", "keydown", "keyup"]) document.addEventListener(type, wake, true);
  for (const type of ["focus", "blur", "resize"]) window.addEventListener(type, wake);
  // Writes to web storage come with no event in the page that made them.
  const setItem = Storage.prototype.setItem;
  Storage.prototype.setItem = function (key: string, value: string) {
    setItem.call(this, key, value);
    emit("storage", { key });
  };
  window.__quorvelTest = Object.freeze(hook);
  window.dispatchEvent(new Event("quorvel-test-ready"));
}

install();
