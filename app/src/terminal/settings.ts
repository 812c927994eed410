// Terminal and theme settings, one JSON record in web storage. Each window
// reads it once at start and writes the whole record on every change.
import { setEarlyOutputScrollback } from "../lib/earlyOutput";
import { Store } from "../lib/store";

export const SETTINGS_KEY = "quorvel-settings";

export type Theme = "dark" | "light";
export type CursorStyle = "block" | "underline" | "bar";

export interface TerminalSettings {
  theme: string;
  terminalFontSize: number;
  terminalFontFamily: string;
  cursorBlink: boolean;
  cursorStyle: CursorStyle;
  scrollback: number;
  // Keys this page does not know stay in the record.
  [key: string]: unknown;
}

export const DEFAULT_FONT_FAMILY = "'JetBrains Mono', monospace";
// An earlier default, replaced on load.
const OLD_DEFAULT_FONT_FAMILY = "'JetBrains Mono', 'Cascadia Mono', 'Consolas', monospace";

export const DEFAULT_SETTINGS: Readonly<TerminalSettings> = Object.freeze({
  theme: "dark",
  terminalFontSize: 14,
  terminalFontFamily: DEFAULT_FONT_FAMILY,
  cursorBlink: true,
  cursorStyle: "block",
  scrollback: 5000,
});

// The stored text laid over the defaults; text that is absent or does not
// parse as a JSON object gives the defaults.
export function parseSettings(stored: string | null): TerminalSettings {
  let record: Record<string, unknown> = {};
  if (stored !== null) {
    try {
      const parsed: unknown = JSON.parse(stored);
      if (parsed !== null && typeof parsed === "object" && !Array.isArray(parsed)) {
        record = parsed as Record<string, unknown>;
      }
    } catch {
      record = {};
    }
  }
  const merged = { ...DEFAULT_SETTINGS, ...record } as TerminalSettings;
  if (merged.terminalFontFamily === OLD_DEFAULT_FONT_FAMILY) merged.terminalFontFamily = DEFAULT_FONT_FAMILY;
  return merged;
}

export function applyThemeAttribute(theme: string, root: Element | undefined = globalThis.document?.documentElement) {
  root?.setAttribute("data-theme", theme);
}

function storage(): Storage | undefined {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
}

// One store per window, loaded when the page starts.
export class TerminalSettingsStore extends Store<TerminalSettings> {
  constructor(private readonly store: Storage | undefined = storage()) {
    let text: string | null = null;
    try {
      text = store?.getItem(SETTINGS_KEY) ?? null;
    } catch {
      text = null;
    }
    super(parseSettings(text));
    applyThemeAttribute(this.get().theme);
    setEarlyOutputScrollback(this.get().scrollback);
  }

  updateSettings = (partial: Partial<TerminalSettings>) => {
    const next = { ...this.get(), ...partial } as TerminalSettings;
    try {
      this.store?.setItem(SETTINGS_KEY, JSON.stringify(next));
    } catch (e) {
      console.warn("설정 저장 실패:", e);
    }
    this.set(next);
  };

  // Back to the defaults; nothing is written until the next update.
  resetSettings = () => {
    try {
      this.store?.removeItem(SETTINGS_KEY);
    } catch {
      // storage unavailable: the defaults still apply in memory
    }
    this.set({ ...DEFAULT_SETTINGS });
  };

  // The page's theme attribute, and what is kept of a session's output before its view
  // exists, follow the record before anyone is told.
  override set(next: TerminalSettings) {
    if (next.theme !== this.get().theme) applyThemeAttribute(next.theme);
    if (next.scrollback !== this.get().scrollback) setEarlyOutputScrollback(next.scrollback);
    super.set(next);
  }
}
