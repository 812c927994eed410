// Ctrl+F and the search bar's finds, with the position among all matches counted.
import { SearchAddon } from "@xterm/addon-search";
import { keys } from "../../lib/keys";
import { selectedResult, type SelectedMatch } from "../searchCounter";
import type { TerminalContext } from "./context";
import { Disposables } from "./disposables";

export class SearchCountAddon {
  private readonly search = new SearchAddon();
  private readonly disposables = new Disposables();

  constructor(private readonly ctx: TerminalContext) {
    ctx.term.loadAddon(this.search);
  }

  activate() {
    this.disposables.listen(window, "keydown", (e) => {
      if (!this.ctx.active || !e.ctrlKey || e.shiftKey || e.altKey || e.metaKey || e.code !== "KeyF") return;
      // Typed into a dialog, the palette, another field or the other pane's terminal: theirs.
      if (!keys.keysGoTo(this.ctx.sessionId)) return;
      e.preventDefault();
      e.stopPropagation();
      this.ctx.hooks.onSearchOpen();
    }, true);
  }

  // The emulator's key filter: Ctrl+F opens the bar (above) and is not sent.
  keyFilter = (e: KeyboardEvent): boolean => !(e.ctrlKey && !e.altKey && !e.metaKey && !e.shiftKey && e.code === "KeyF");

  private lines(): string[] {
    const buf = this.ctx.term.buffer.active;
    const lines: string[] = [];
    for (let i = 0; i < buf.length; i++) lines.push(buf.getLine(i)?.translateToString(true) ?? "");
    return lines;
  }

  // Where the search add-on's selection starts, with that row's text and cell columns.
  private selected(): SelectedMatch | undefined {
    const at = this.ctx.term.getSelectionPosition();
    const line = at && this.ctx.term.buffer.active.getLine(at.start.y);
    if (!at || !line) return undefined;
    let rowText = "";
    const cellOf: number[] = [];
    for (let x = 0; x < line.length; x++) {
      const cell = line.getCell(x);
      if (!cell) break;
      if (cell.getWidth() === 0) continue;
      const chars = cell.getChars() || " ";
      for (let k = 0; k < chars.length; k++) cellOf.push(x);
      rowText += chars;
    }
    return { row: at.start.y, col: at.start.x, rowText, cellOf };
  }

  // The position shown is that of the match the add-on selected, so it follows the
  // highlight whatever query came before.
  find(query: string, forward: boolean) {
    if (!query) return;
    const opts = { caseSensitive: false, regex: false };
    const found = forward ? this.search.findNext(query, opts) : this.search.findPrevious(query, opts);
    this.ctx.hooks.onSearchResult(selectedResult(this.lines(), query, found ? this.selected() : undefined));
  }

  close() {
    this.search.clearDecorations();
    // The bar's claim on the keys ends with it, which hands them back to the emulator.
    this.ctx.term.clearSelection();
  }

  dispose() {
    this.disposables.dispose();
    try {
      this.search.dispose();
    } catch {
      // already disposed
    }
  }
}
