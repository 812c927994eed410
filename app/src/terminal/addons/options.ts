// Terminal settings applied to the emulator while the view is in front; a view behind
// another applies the latest when it comes to the front.
import type { ITerminalOptions } from "@xterm/xterm";
import type { TerminalSettings } from "../settings";
import { terminalTheme } from "../themes";
import { nextFrame, type TerminalContext } from "./context";
import { whenFontReady } from "./fonts";
import type { RendererAddon } from "./renderer";
import type { SizingAddon } from "./sizing";

const APPLIED_KEYS = ["terminalFontSize", "terminalFontFamily", "cursorBlink", "cursorStyle", "scrollback", "theme"] as const;

export function emulatorOptions(s: TerminalSettings): ITerminalOptions {
  return {
    cursorBlink: s.cursorBlink,
    cursorStyle: s.cursorStyle,
    fontSize: s.terminalFontSize,
    fontFamily: s.terminalFontFamily,
    scrollback: s.scrollback,
    theme: terminalTheme(s.theme),
  };
}

export class SettingsAddon {
  private applied: TerminalSettings;
  private pending: TerminalSettings | undefined;
  // Counts changes: a renderer reload that a newer change overtook is left to that one.
  private generation = 0;

  constructor(
    private readonly ctx: TerminalContext,
    initial: TerminalSettings,
    private readonly renderer: RendererAddon,
    private readonly sizing: SizingAddon,
  ) {
    this.applied = initial;
  }

  apply(next: TerminalSettings) {
    if (!this.ctx.active) {
      this.pending = next;
      return;
    }
    this.pending = undefined;
    const prev = this.applied;
    if (APPLIED_KEYS.every((k) => prev[k] === next[k])) return;
    this.applied = next;
    this.ctx.term.options = emulatorOptions(next);
    // The WebGL renderer draws from glyphs it made with the old options: a new one is
    // made once the DOM renderer has drawn with the new ones, and with a new font
    // family once that font has loaded.
    this.renderer.drop();
    this.sizing.fitNow();
    this.renderer.refresh();
    const generation = ++this.generation;
    void (async () => {
      if (prev.terminalFontFamily !== next.terminalFontFamily) await whenFontReady(next.terminalFontFamily);
      await nextFrame();
      if (this.ctx.disposed || generation !== this.generation) return;
      this.renderer.load();
      this.sizing.fitNow();
      this.renderer.refresh();
    })();
  }

  // Shown again: what changed while hidden.
  applyPending() {
    if (this.pending) this.apply(this.pending);
  }

  dispose() {
    this.generation++;
  }
}
