// The WebGL renderer, with the emulator's own DOM renderer in charge whenever it
// is not loaded (no context, a lost one, or while settings change).
import { WebglAddon } from "@xterm/addon-webgl";
import type { TerminalContext } from "./context";
import { Disposables } from "./disposables";

export class RendererAddon {
  private webgl: WebglAddon | undefined;
  // The canvases the renderer added to the emulator's element.
  private canvases: HTMLCanvasElement[] = [];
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
        if (this.webgl === addon) this.drop();
        else addon.dispose();
        this.refresh();
      });
      const before = new Set(this.emulatorCanvases());
      this.ctx.term.loadAddon(addon);
      this.webgl = addon;
      this.canvases = this.emulatorCanvases().filter((c) => !before.has(c));
    } catch {
      this.webgl = undefined;
    }
  }

  drop() {
    const w = this.webgl;
    this.webgl = undefined;
    if (!w) return;
    // The addon takes its canvas out of the document but leaves its context alive until
    // the engine collects the canvas, which may be long after: the drawing buffers and the
    // glyph atlas stay held meanwhile, a few MiB per terminal. Let go of them now.
    const contexts = this.contexts();
    // The WebGL renderer's cursor blink timer is not among what its dispose takes down:
    // left running, its interval holds the renderer and through it the whole emulator
    // (scrollback, the glyph atlas, the context) for as long as the page lives. Turning
    // the blink off first stops it; the option goes back for the renderer that follows.
    // Each step on its own: one that throws must not leave the renderer in place.
    const term = this.ctx.term;
    const blink = term.options.cursorBlink;
    if (blink) {
      try {
        term.options.cursorBlink = false;
      } catch {
        // the renderer's own handling of the change failed; it is disposed all the same
      }
    }
    try {
      w.dispose();
    } catch {
      // already gone
    }
    if (blink && !this.ctx.disposed) {
      try {
        term.options.cursorBlink = blink;
      } catch {
        // the emulator is going
      }
    }
    for (const [canvas, gl] of contexts) {
      try {
        gl.getExtension("WEBGL_lose_context")?.loseContext();
      } catch {
        // lost already
      }
      canvas.width = 0;
      canvas.height = 0;
    }
  }

  private emulatorCanvases(): HTMLCanvasElement[] {
    return [...(this.ctx.term.element?.querySelectorAll("canvas") ?? [])];
  }

  // The WebGL contexts of the renderer's canvases (asking one that has a 2D context for
  // a WebGL one gives nothing).
  private contexts(): [HTMLCanvasElement, WebGL2RenderingContext][] {
    const out: [HTMLCanvasElement, WebGL2RenderingContext][] = [];
    const canvases = this.canvases;
    this.canvases = [];
    for (const canvas of canvases) {
      let gl: RenderingContext | null = null;
      try {
        gl = canvas.getContext("webgl2");
      } catch {
        gl = null;
      }
      if (gl instanceof WebGL2RenderingContext) out.push([canvas, gl]);
    }
    return out;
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
