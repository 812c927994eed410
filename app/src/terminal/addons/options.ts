// Terminal settings applied to the emulator while the view is in front; a view behind
// another applies the latest when it comes to the front.
import type { ITerminalOptions } from "@xterm/xterm";
import type { TerminalSettings } from "../settings";
import { MINIMUM_CONTRAST, terminalTheme } from "../themes";
import type { TerminalContext } from "./context";
import { Disposables } from "./disposables";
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
    minimumContrastRatio: MINIMUM_CONTRAST,
  };
}

export class SettingsAddon {
  private applied: TerminalSettings;
  private pending: TerminalSettings | undefined;
  private readonly disposables = new Disposables();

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
    this.renderer.drop();
    const afterMs = prev.terminalFontFamily !== next.terminalFontFamily ? 1000 : 200;
    this.sizing.fitNow();
    this.renderer.refresh();
    this.disposables.timeout(afterMs, () => {
      if (this.ctx.disposed) return;
      this.renderer.load();
      this.sizing.fitNow();
      this.renderer.refresh();
    });
  }

  // Shown again: what changed while hidden.
  applyPending() {
    if (this.pending) this.apply(this.pending);
  }

  dispose() {
    this.disposables.dispose();
  }
}
