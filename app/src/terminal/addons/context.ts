// What every part of one terminal view shares: the emulator, its elements, the
// session and the view's hooks, and whether the view is in front or gone.
import type { Terminal } from "@xterm/xterm";
import type { SearchResult } from "../searchCounter";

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

export interface TerminalContext {
  readonly term: Terminal;
  // The emulator's own element's parent, and the view around it (bars, menu, overlay).
  readonly host: HTMLElement;
  readonly container: HTMLElement;
  readonly sessionId: string;
  readonly hooks: ControllerHooks;
  readonly active: boolean;
  readonly disposed: boolean;
}

// The next animation frame: the page has laid out and drawn once more.
export const nextFrame = () => new Promise<void>((r) => requestAnimationFrame(() => r()));
