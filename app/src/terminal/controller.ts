// One emulator bound to one session: output in, keys out, sizes kept equal,
// search, clipboard and drops. TerminalView renders the chrome around it.
import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon } from "@xterm/addon-search";
import { SerializeAddon } from "@xterm/addon-serialize";
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { WebglAddon } from "@xterm/addon-webgl";
import { Terminal, type ITerminalOptions } from "@xterm/xterm";
import {
  getClipboardFiles,
  onSessionOutput,
  resizeSession,
  uploadData,
  uploadFile,
  writeSession,
  type Unlisten,
} from "../lib/ipc";
import { HangulRepair } from "./imeRepair";
import { OrderedWriter } from "./orderedWriter";
import { FEED_JOIN, noteUserInput, OutputFeed } from "./outputFeed";
import { parseOsc7 } from "./osc7";
import { registerPasteTarget } from "./pasteTargets";
import { DROP_REFUSED, dropLine } from "./quoting";
import { countMatches, stepResult, type SearchResult } from "./searchCounter";
import type { TerminalSettings } from "./settings";
import { terminalTheme } from "./themes";
import { Utf8Carry } from "./utf8Carry";

export interface TerminalSize {
  cols: number;
  rows: number;
}

export interface ControllerHooks {
  onResize?: (size: TerminalSize) => void;
  onCwdChange?: (cwd: string) => void;
  onSearchOpen: () => void;
  onSearchResult: (r: SearchResult) => void;
  onContextMenu: (x: number, y: number, selection: string) => void;
  onDragOver: (over: boolean) => void;
  onNotice: (text: string) => void;
}

export interface ControllerOptions {
  sessionId: string;
  settings: TerminalSettings;
  active: boolean;
  initialData?: string;
  sessionKind: "ssh" | "local";
  os: string;
}

export const FONT_SAMPLE = "가나다0O1l";

const APPLIED_KEYS = ["terminalFontSize", "terminalFontFamily", "cursorBlink", "cursorStyle", "scrollback", "theme"] as const;

export function firstFontFamily(list: string): string {
  return list.split(",")[0].trim().replace(/^['"]|['"]$/g, "");
}

function emulatorOptions(s: TerminalSettings): ITerminalOptions {
  return {
    cursorBlink: s.cursorBlink,
    cursorStyle: s.cursorStyle,
    fontSize: s.terminalFontSize,
    fontFamily: s.terminalFontFamily,
    scrollback: s.scrollback,
    theme: terminalTheme(s.theme),
  };
}

function lastPathComponent(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  return name || "file";
}

function subtype(mime: string): string {
  return mime.slice(mime.indexOf("/") + 1) || "png";
}

async function fileBytes(blob: Blob): Promise<Uint8Array> {
  return new Uint8Array(await blob.arrayBuffer());
}

const FOCUS_ELSEWHERE = "input, textarea, select, [contenteditable], [role=dialog], .qv-term";

const nextFrame = () => new Promise<void>((r) => requestAnimationFrame(() => r()));

interface ArrivedGroup {
  chunks: Uint8Array[];
  size: number;
  parsed: Promise<void>;
  done: () => void;
}

export class TerminalController {
  readonly term: Terminal;
  private readonly fit = new FitAddon();
  private readonly search = new SearchAddon();
  private readonly serialize = new SerializeAddon();
  private webgl: WebglAddon | undefined;
  private readonly carry = new Utf8Carry();
  // The chunks of the delivery under way, in groups of at most a join's size, each
  // with the promise of its parse.
  private arrived: ArrivedGroup[] = [];
  private ime: HangulRepair | undefined;
  private active: boolean;
  private applied: TerminalSettings;
  private pending: TerminalSettings | undefined;
  private disposed = false;
  private readonly timers = new Set<ReturnType<typeof setTimeout>>();
  private readonly removers: (() => void)[] = [];
  private unlistenOutput: Unlisten | undefined;
  private observer: ResizeObserver | undefined;
  private observedSizes = new Map<Element, { w: number; h: number }>();
  private observerTimer: ReturnType<typeof setTimeout> | undefined;
  private fitted = false;
  private startReported: TerminalSize | undefined;
  private observerReported: TerminalSize | undefined;
  private savedScroll = 0;
  private searchIndex = 0;
  private readonly sessionId: string;
  private readonly input: OrderedWriter;
  private readonly output: OutputFeed;
  private readonly encoder = new TextEncoder();

  constructor(
    private readonly host: HTMLElement,
    private readonly container: HTMLElement,
    private readonly options: ControllerOptions,
    private readonly hooks: ControllerHooks,
  ) {
    this.sessionId = options.sessionId;
    this.input = new OrderedWriter((bytes) => writeSession(this.sessionId, bytes));
    this.active = options.active;
    this.applied = options.settings;
    this.term = new Terminal({ ...emulatorOptions(options.settings), allowProposedApi: true });
    this.output = new OutputFeed((bytes, parsed) => this.term.write(bytes, parsed));
    this.output.setPaced(!this.active);
    this.term.loadAddon(this.fit);
    this.term.loadAddon(this.search);
    this.term.loadAddon(this.serialize);
    this.term.open(host);

    this.term.parser.registerOscHandler(7, (data) => {
      const cwd = parseOsc7(data);
      if (cwd !== undefined) this.hooks.onCwdChange?.(cwd);
      return true;
    });
    try {
      this.term.loadAddon(new Unicode11Addon());
      this.term.unicode.activeVersion = "11";
    } catch {
      // default widths
    }
    if (options.initialData) this.term.write(options.initialData);

    void this.whenFontReady().then(() => this.afterFont());
    this.later(200, () => this.reportAndResize(this.size(), true));

    // The chunks of one delivery (the shell hands events over in batches) become a few
    // writes of up to a join's size, once the batch has been gone through: the emulator
    // pays for each write. Each chunk is answered with the promise of its write's parse:
    // the session sends more only as the emulator keeps up, and a large delivery is
    // taken in write by write, not all at its end (the session would wait for the whole
    // of it, and the emulator then for the next).
    this.unlistenOutput = onSessionOutput(this.sessionId, (p) => {
      if (this.disposed) return;
      let group = this.arrived[this.arrived.length - 1];
      if (!group || (group.size > 0 && group.size + p.data.length > FEED_JOIN)) {
        let done!: () => void;
        const parsed = new Promise<void>((resolve) => (done = resolve));
        group = { chunks: [], size: 0, parsed, done };
        if (this.arrived.push(group) === 1) queueMicrotask(() => this.writeArrived());
      }
      group.chunks.push(p.data);
      group.size += p.data.length;
      return group.parsed;
    });

    if (options.os === "macos") this.ime = new HangulRepair(this.term, host);
    this.installHandlers();
  }

  private writeArrived() {
    const groups = this.arrived;
    this.arrived = [];
    for (const g of groups) {
      if (this.disposed) g.done();
      else this.output.push(this.carry.pushAll(g.chunks), g.done);
    }
  }

  // ---- sizes

  size(): TerminalSize {
    return { cols: this.term.cols, rows: this.term.rows };
  }

  private report(size: TerminalSize) {
    this.hooks.onResize?.(size);
  }

  private sendSize(size: TerminalSize) {
    if (!this.fitted) return;
    resizeSession(this.sessionId, size.cols, size.rows).catch(() => {});
  }

  private reportAndResize(size: TerminalSize, always = false) {
    if (this.disposed || !this.fitted) return;
    this.report(size);
    if (always || this.active) this.sendSize(size);
  }

  // True when the emulator now has its host's size. Until a first fit it keeps its own
  // 80 × 24, which is no size the view has: nothing is reported or sent before then.
  private fitNow(): boolean {
    if (this.host.clientWidth <= 0 || this.host.clientHeight <= 0) return false;
    try {
      const dims = this.fit.proposeDimensions();
      if (!dims || !Number.isFinite(dims.cols) || !Number.isFinite(dims.rows)) return false;
      // Set first: the emulator's resize event, raised inside fit(), reports the size.
      this.fitted = true;
      this.fit.fit();
    } catch {
      return false; // not laid out
    }
    return true;
  }

  private async fitWithRetry() {
    for (let i = 0; i < 5 && this.host.clientWidth < 100 && !this.disposed; i++) await nextFrame();
    this.fitNow();
  }

  private async whenFontReady() {
    const family = firstFontFamily(this.options.settings.terminalFontFamily);
    if (!family || !document.fonts) return;
    const font = `16px "${family}"`;
    try {
      if (document.fonts.check(font, FONT_SAMPLE)) return;
      await document.fonts.load(font, FONT_SAMPLE);
    } catch {
      // font loading failures are ignored
    }
  }

  private async afterFont() {
    if (this.disposed) return;
    this.loadWebgl();
    await nextFrame();
    await nextFrame();
    if (this.disposed) return;
    await this.fitWithRetry();
    this.term.focus();
    for (const ms of [100, 300, 800]) {
      this.later(ms, () => {
        this.fitNow();
        const s = this.size();
        if (!this.startReported || s.cols !== this.startReported.cols || s.rows !== this.startReported.rows) {
          this.startReported = s;
          this.reportAndResize(s, true);
        }
      });
    }
  }

  private loadWebgl() {
    if (this.webgl || this.disposed) return;
    try {
      const addon = new WebglAddon();
      // A lost context leaves the DOM renderer in charge.
      addon.onContextLoss(() => {
        addon.dispose();
        if (this.webgl === addon) this.webgl = undefined;
        this.refresh();
      });
      this.term.loadAddon(addon);
      this.webgl = addon;
    } catch {
      this.webgl = undefined;
    }
  }

  private dropWebgl() {
    const w = this.webgl;
    this.webgl = undefined;
    try {
      w?.dispose();
    } catch {
      // already gone
    }
  }

  get renderer(): "webgl" | "dom" {
    return this.webgl ? "webgl" : "dom";
  }

  private refresh() {
    if (!this.disposed) this.term.refresh(0, this.term.rows - 1);
  }

  private later(ms: number, fn: () => void) {
    const t = setTimeout(() => {
      this.timers.delete(t);
      if (!this.disposed) fn();
    }, ms);
    this.timers.add(t);
  }

  private observe() {
    this.observer = new ResizeObserver((entries) => {
      if (!this.active) return;
      let changed = false;
      for (const e of entries) {
        const r = e.target.getBoundingClientRect();
        const last = this.observedSizes.get(e.target);
        if (last && Math.abs(r.width - last.w) < 3 && Math.abs(r.height - last.h) < 3) continue;
        this.observedSizes.set(e.target, { w: r.width, h: r.height });
        changed = true;
      }
      if (!changed) return;
      if (this.observerTimer) clearTimeout(this.observerTimer);
      this.observerTimer = setTimeout(() => {
        this.observerTimer = undefined;
        if (this.disposed || !this.active) return;
        this.fitNow();
        const s = this.size();
        if (!this.observerReported || s.cols !== this.observerReported.cols || s.rows !== this.observerReported.rows) {
          this.observerReported = s;
          this.reportAndResize(s);
        }
      }, 50);
    });
    this.observer.observe(this.host);
    if (this.host.parentElement) this.observer.observe(this.host.parentElement);
  }

  // ---- handlers

  private listen<K extends keyof HTMLElementEventMap>(
    target: HTMLElement | Window,
    type: K,
    fn: (e: HTMLElementEventMap[K]) => void,
    capture = false,
  ) {
    target.addEventListener(type, fn as EventListener, capture);
    this.removers.push(() => target.removeEventListener(type, fn as EventListener, capture));
  }

  private installHandlers() {
    const t = this.term;
    const d1 = t.onData((data) => {
      if (this.active) noteUserInput();
      this.input.write(this.encoder.encode(data));
    });
    const d2 = t.onBinary((data) => this.input.write(Uint8Array.from(data, (c) => c.charCodeAt(0) & 0xff)));
    const d3 = t.onResize((size) => {
      if (this.active) this.reportAndResize(size);
    });
    this.removers.push(() => [d1, d2, d3].forEach((d) => d.dispose()));
    this.removers.push(registerPasteTarget(this.sessionId, (text) => {
        if (!this.disposed) t.paste(text);
      }),
    );

    this.listen(this.host, "click", () => {
      if (!this.active) return;
      this.fitNow();
      this.sendSize(this.size());
    });
    this.observe();

    t.attachCustomKeyEventHandler((e) => this.keyFilter(e));
    this.listen(window, "keydown", (e) => {
      if (!this.active || !e.ctrlKey || e.shiftKey || e.altKey || e.metaKey || e.code !== "KeyF") return;
      // Typed into a dialog, the palette, another field or the other pane's terminal: theirs.
      const focus = document.activeElement;
      if (focus && !this.container.contains(focus) && focus.closest(FOCUS_ELSEWHERE)) return;
      e.preventDefault();
      e.stopPropagation();
      this.hooks.onSearchOpen();
    }, true);

    // The right button neither selects nor reaches mouse-reporting programs.
    this.listen(this.host, "mousedown", (e) => {
      if (e.button === 2) e.stopPropagation();
    }, true);
    this.listen(this.container, "contextmenu", (e) => this.openContextMenu(e));
    this.listen(this.container, "paste", (e) => this.onPaste(e), true);
    this.listen(this.container, "dragenter", (e) => this.onDragOver(e));
    this.listen(this.container, "dragover", (e) => this.onDragOver(e));
    this.listen(this.container, "dragleave", (e) => {
      if (!e.relatedTarget || !this.container.contains(e.relatedTarget as Node)) this.hooks.onDragOver(false);
    });
    this.listen(this.container, "drop", (e) => this.onDrop(e));
  }

  private keyFilter(e: KeyboardEvent): boolean {
    if (e.type !== "keydown") return true;
    if (this.ime && !this.ime.keyDown(e)) return false;
    const ctrlOnly = e.ctrlKey && !e.altKey && !e.metaKey;
    if ((ctrlOnly && !e.shiftKey && e.code === "KeyV") || (e.shiftKey && !e.ctrlKey && e.key === "Insert")) {
      return false; // the browser's paste follows
    }
    if (ctrlOnly && e.code === "KeyC") {
      if (this.term.hasSelection()) {
        void navigator.clipboard?.writeText(this.term.getSelection()).catch(() => {});
        e.preventDefault();
        return false;
      }
      if (e.shiftKey) return false;
    }
    if (ctrlOnly && !e.shiftKey && e.code === "KeyF") return false;
    return true;
  }

  private openContextMenu(e: MouseEvent) {
    e.preventDefault();
    const selection = this.term.getSelection();
    let x = e.clientX;
    let y = e.clientY;
    const pos = this.term.getSelectionPosition();
    if (selection && pos) {
      const top = this.term.buffer.active.viewportY;
      const endRow = pos.end.y;
      if (endRow >= top && endRow < top + this.term.rows) {
        const r = this.host.getBoundingClientRect();
        x = r.left + 4 + (pos.end.x * (r.width - 4)) / this.term.cols;
        y = r.top + ((endRow - top + 1) * r.height) / this.term.rows;
      }
    }
    this.hooks.onContextMenu(x, y, selection);
  }

  // ---- clipboard

  copy(text: string) {
    const t = text || this.term.getSelection();
    if (t) void navigator.clipboard?.writeText(t).catch(() => {});
  }

  async pasteFromClipboard() {
    try {
      const text = await navigator.clipboard.readText();
      if (text) this.term.paste(text);
    } catch {
      // clipboard unavailable
    }
  }

  selectAll() {
    this.term.selectAll();
  }

  clearScreen() {
    this.term.clear();
  }

  focus() {
    this.term.focus();
  }

  private onPaste(e: ClipboardEvent) {
    e.preventDefault();
    e.stopPropagation();
    const data = e.clipboardData;
    const now = Date.now();
    const images: File[] = [];
    const files: File[] = [];
    for (const item of data?.items ?? []) {
      if (item.kind !== "file") continue;
      const f = item.getAsFile();
      if (f && item.type.startsWith("image/")) images.push(f);
    }
    for (const f of data?.files ?? []) files.push(f);
    // Kept in case the asynchronous clipboard cannot be read.
    const eventText = data?.getData("text/plain") ?? "";
    void this.pasteData(now, images, files, eventText);
  }

  private async pasteData(now: number, images: File[], files: File[], eventText: string) {
    const id = this.sessionId;
    // One after the other; a failed upload (shown by the transfer cards)
    // does not stop the next.
    const upload = async (start: () => Promise<unknown>) => {
      try {
        await start();
      } catch {
        // reported through the transfer events
      }
    };
    if (images.length > 0) {
      for (const [i, img] of images.entries()) {
        await upload(async () => uploadData(id, await fileBytes(img), `paste-${now}-${i}.${subtype(img.type)}`));
      }
      return;
    }
    if (files.length > 0) {
      let paths: string[] = [];
      try {
        paths = await getClipboardFiles();
      } catch {
        paths = [];
      }
      if (Array.isArray(paths) && paths.length > 0) {
        for (const p of paths) await upload(() => uploadFile(id, p, lastPathComponent(p)));
      } else {
        for (const f of files) await upload(async () => uploadData(id, await fileBytes(f), f.name));
      }
      return;
    }
    try {
      const items = await navigator.clipboard.read();
      for (const item of items) {
        const type = item.types.find((t) => t.startsWith("image/"));
        if (!type) continue;
        const blob = await item.getType(type);
        await upload(async () => uploadData(id, await fileBytes(blob), `paste-${now}.${subtype(type)}`));
        return;
      }
    } catch {
      // no image on the clipboard, or it cannot be read
    }
    let text = "";
    try {
      text = await navigator.clipboard.readText();
    } catch {
      text = eventText;
    }
    if (text && !this.disposed) this.term.paste(text);
  }

  // ---- drops

  private onDragOver(e: DragEvent) {
    if (!e.dataTransfer?.types.includes("Files")) return;
    e.preventDefault();
    this.hooks.onDragOver(true);
  }

  private onDrop(e: DragEvent) {
    this.hooks.onDragOver(false);
    const files = Array.from(e.dataTransfer?.files ?? []);
    if (files.length === 0) return;
    e.preventDefault();
    if (this.options.sessionKind === "local") void this.typeDroppedNames(files);
    else {
      for (const f of files) {
        void fileBytes(f)
          .then((bytes) => uploadData(this.sessionId, bytes, f.name))
          .catch((err) => console.error("Upload failed:", err));
      }
    }
  }

  // Names reach the shell as single-quoted words through the emulator's
  // paste (bracketed paste applies); a name with a control character is
  // refused rather than typed.
  private async typeDroppedNames(files: File[]) {
    let paths: string[] = [];
    try {
      paths = await getClipboardFiles();
    } catch {
      paths = [];
    }
    const names = Array.isArray(paths) && paths.length > 0 ? paths : files.map((f) => f.name);
    const line = dropLine(names);
    if (!line.ok) {
      this.hooks.onNotice(DROP_REFUSED + line.refused.map((n) => JSON.stringify(n)).join(", "));
      return;
    }
    if (!this.disposed) this.term.paste(line.text);
  }

  // ---- search

  private matchCount(query: string): number {
    const buf = this.term.buffer.active;
    const lines: string[] = [];
    for (let i = 0; i < buf.length; i++) lines.push(buf.getLine(i)?.translateToString(true) ?? "");
    return countMatches(lines, query);
  }

  find(query: string, forward: boolean) {
    if (!query) return;
    const opts = { caseSensitive: false, regex: false };
    if (forward) this.search.findNext(query, opts);
    else this.search.findPrevious(query, opts);
    const r = stepResult(this.searchIndex, this.matchCount(query), forward);
    this.searchIndex = r.resultIndex;
    this.hooks.onSearchResult(r);
  }

  closeSearch() {
    this.search.clearDecorations();
    this.term.clearSelection();
    this.term.focus();
  }

  // ---- visibility and settings

  setActive(active: boolean) {
    if (active === this.active) return;
    this.active = active;
    this.output.setPaced(!active);
    const viewport = this.term.element?.querySelector<HTMLElement>(".xterm-viewport");
    const textarea = this.term.textarea;
    if (!active) {
      this.savedScroll = viewport?.scrollTop ?? 0;
      // A view behind another stays in the layout, so its emulator would keep the
      // keyboard: keys typed next would go to a session the user no longer sees.
      if (textarea && document.activeElement === textarea) textarea.blur();
      return;
    }
    if (viewport) viewport.scrollTop = this.savedScroll;
    // At once: keys typed right after a tab switch belong to the tab now in front.
    textarea?.focus({ preventScroll: true });
    void (async () => {
      await nextFrame();
      await nextFrame();
      if (this.disposed || !this.active) return;
      // Again only if the focus went nowhere meanwhile (not into a dialog or the other pane).
      if (!document.activeElement || document.activeElement === document.body) textarea?.focus({ preventScroll: true });
      if (viewport && viewport.scrollTop !== this.savedScroll) viewport.scrollTop = this.savedScroll;
      this.fitNow();
      // The status bar shows the size of the tab just shown, even when it did not change while hidden.
      this.reportAndResize(this.size(), true);
      this.refresh();
      this.later(150, () => this.refresh());
      this.later(400, () => this.refresh());
      if (this.pending) this.applySettings(this.pending);
    })();
  }

  applySettings(next: TerminalSettings) {
    if (!this.active) {
      this.pending = next;
      return;
    }
    this.pending = undefined;
    const prev = this.applied;
    if (APPLIED_KEYS.every((k) => prev[k] === next[k])) return;
    this.applied = next;
    this.term.options = emulatorOptions(next);
    this.dropWebgl();
    const afterMs = prev.terminalFontFamily !== next.terminalFontFamily ? 1000 : 200;
    this.fitNow();
    this.refresh();
    this.later(afterMs, () => {
      this.loadWebgl();
      this.fitNow();
      this.refresh();
    });
  }

  serializeBuffer = (): string | undefined => {
    try {
      return this.serialize.serialize();
    } catch {
      return undefined;
    }
  };

  dispose() {
    this.disposed = true;
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    if (this.observerTimer) clearTimeout(this.observerTimer);
    this.observer?.disconnect();
    for (const r of this.removers.splice(0)) r();
    this.unlistenOutput?.();
    // What the emulator never parses is not waited for.
    this.output.abandon();
    this.input.close();
    this.ime?.dispose();
    this.dropWebgl();
    for (const a of [this.search, this.serialize]) {
      try {
        a.dispose();
      } catch {
        // already disposed
      }
    }
    this.term.dispose();
  }
}
