// The emulator sized to its host, and the session's size kept equal to it.
import { FitAddon } from "@xterm/addon-fit";
import { resizeSession } from "../../lib/ipc";
import { nextFrame, type TerminalContext, type TerminalSize } from "./context";
import { Disposables } from "./disposables";

const same = (a: TerminalSize | undefined, b: TerminalSize) => a !== undefined && a.cols === b.cols && a.rows === b.rows;

export class SizingAddon {
  private readonly fit = new FitAddon();
  private readonly disposables = new Disposables();
  private fitted = false;
  private startReported: TerminalSize | undefined;
  private observerReported: TerminalSize | undefined;
  private observedSizes = new Map<Element, { w: number; h: number }>();
  private observerTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly ctx: TerminalContext) {
    ctx.term.loadAddon(this.fit);
  }

  activate() {
    const { term, host } = this.ctx;
    this.disposables.add(
      term.onResize((size) => {
        if (this.ctx.active) this.reportAndResize(size);
      }),
    );
    this.disposables.listen(host, "click", () => {
      if (!this.ctx.active) return;
      this.fitNow();
      this.sendSize(this.size());
    });
    this.observe();
    this.disposables.timeout(200, () => this.reportAndResize(this.size(), true));
  }

  size(): TerminalSize {
    return { cols: this.ctx.term.cols, rows: this.ctx.term.rows };
  }

  private sendSize(size: TerminalSize) {
    if (!this.fitted) return;
    resizeSession(this.ctx.sessionId, size.cols, size.rows).catch(() => {});
  }

  reportAndResize(size: TerminalSize, always = false) {
    if (this.ctx.disposed || !this.fitted) return;
    this.ctx.hooks.onResize?.(size);
    if (always || this.ctx.active) this.sendSize(size);
  }

  // True when the emulator now has its host's size. Until a first fit it keeps its own
  // 80 × 24, which is no size the view has: nothing is reported or sent before then.
  fitNow(): boolean {
    const host = this.ctx.host;
    if (host.clientWidth <= 0 || host.clientHeight <= 0) return false;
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

  // The first fit, once the font and the renderer are in place: a host still narrower
  // than 100 px is given a few more frames to be laid out. `checked` runs after the
  // last of the size checks that follow it.
  async start(checked?: () => void) {
    for (let i = 0; i < 5 && this.ctx.host.clientWidth < 100 && !this.ctx.disposed; i++) await nextFrame();
    if (this.ctx.disposed) return;
    this.fitNow();
    for (const ms of [100, 300, 800]) {
      this.disposables.timeout(ms, () => {
        if (this.ctx.disposed) return;
        this.fitNow();
        const s = this.size();
        if (!same(this.startReported, s)) {
          this.startReported = s;
          this.reportAndResize(s, true);
        }
        if (ms === 800) checked?.();
      });
    }
  }

  // Shown again: the size it has now, whether or not it changed while hidden.
  shown() {
    this.fitNow();
    this.reportAndResize(this.size(), true);
  }

  private observe() {
    const { host } = this.ctx;
    const observer = new ResizeObserver((entries) => {
      if (!this.ctx.active) return;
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
        if (this.ctx.disposed || !this.ctx.active) return;
        this.fitNow();
        const s = this.size();
        if (!same(this.observerReported, s)) {
          this.observerReported = s;
          this.reportAndResize(s);
        }
      }, 50);
    });
    observer.observe(host);
    if (host.parentElement) observer.observe(host.parentElement);
    this.disposables.add(() => {
      if (this.observerTimer) clearTimeout(this.observerTimer);
      observer.disconnect();
    });
  }

  dispose() {
    this.disposables.dispose();
  }
}
