// Ctrl+F and the search bar's finds, with the position among all matches counted.
import { SearchAddon } from "@xterm/addon-search";
import { countMatches, stepResult } from "../searchCounter";
import type { TerminalContext } from "./context";
import { Disposables } from "./disposables";

const FOCUS_ELSEWHERE = "input, textarea, select, [contenteditable], [role=dialog], .qv-term";

export class SearchCountAddon {
  private readonly search = new SearchAddon();
  private readonly disposables = new Disposables();
  private searchIndex = 0;

  constructor(private readonly ctx: TerminalContext) {
    ctx.term.loadAddon(this.search);
  }

  activate() {
    this.disposables.listen(window, "keydown", (e) => {
      if (!this.ctx.active || !e.ctrlKey || e.shiftKey || e.altKey || e.metaKey || e.code !== "KeyF") return;
      // Typed into a dialog, the palette, another field or the other pane's terminal: theirs.
      const focus = document.activeElement;
      if (focus && !this.ctx.container.contains(focus) && focus.closest(FOCUS_ELSEWHERE)) return;
      e.preventDefault();
      e.stopPropagation();
      this.ctx.hooks.onSearchOpen();
    }, true);
  }

  // The emulator's key filter: Ctrl+F opens the bar (above) and is not sent.
  keyFilter = (e: KeyboardEvent): boolean => !(e.ctrlKey && !e.altKey && !e.metaKey && !e.shiftKey && e.code === "KeyF");

  private matchCount(query: string): number {
    const buf = this.ctx.term.buffer.active;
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
    this.ctx.hooks.onSearchResult(r);
  }

  close() {
    this.search.clearDecorations();
    this.ctx.term.clearSelection();
    this.ctx.term.focus();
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
