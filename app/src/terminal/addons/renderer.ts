// The WebGL renderer, with the emulator's own DOM renderer in charge whenever it
// is not loaded (no context, a lost one, or while settings change).
import { WebglAddon } from "@xterm/addon-webgl";
import type { TerminalContext } from "./context";
import { Disposables } from "./disposables";

export class RendererAddon {
  private webgl: WebglAddon | undefined;
  private readonly disposables = new Disposables();

  constructor(private readonly ctx: TerminalContext) {}

  get renderer(): "webgl" | "dom" {
    return this.webgl ? "webgl" : "dom";
  }

  load() {
    if (this.webgl || this.ctx.disposed) return;
    try {
      const addon = new WebglAddon();
      // A lost context leaves the DOM renderer in charge.
      addon.onContextLoss(() => {
        addon.dispose();
        if (this.webgl === addon) this.webgl = undefined;
        this.refresh();
      });
      this.ctx.term.loadAddon(addon);
      this.webgl = addon;
    } catch {
      this.webgl = undefined;
    }
  }

  drop() {
    const w = this.webgl;
    this.webgl = undefined;
    try {
      w?.dispose();
    } catch {
      // already gone
    }
  }

  refresh() {
    if (!this.ctx.disposed) this.ctx.term.refresh(0, this.ctx.term.rows - 1);
  }

  // Shown again: every row, now and twice more.
  shown() {
    this.refresh();
    this.disposables.timeout(150, () => this.refresh());
    this.disposables.timeout(400, () => this.refresh());
  }

  dispose() {
    this.disposables.dispose();
    this.drop();
  }
}
