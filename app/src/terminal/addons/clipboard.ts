// Copy and paste of text, and the context menu that offers them.
import { registerPasteTarget } from "../pasteTargets";
import type { TerminalContext } from "./context";
import { Disposables } from "./disposables";
import type { InputAddon } from "./input";

export class ClipboardAddon {
  private readonly disposables = new Disposables();

  constructor(
    private readonly ctx: TerminalContext,
    private readonly input: InputAddon,
  ) {}

  activate() {
    const { term, host, container, sessionId } = this.ctx;
    this.disposables.add(
      registerPasteTarget(sessionId, (text) => {
        if (!this.ctx.disposed) term.paste(text);
      }),
    );
    // The right button neither selects nor reaches mouse-reporting programs.
    this.disposables.listen(host, "mousedown", (e) => {
      if (e.button === 2) e.stopPropagation();
    }, true);
    this.disposables.listen(container, "contextmenu", (e) => this.openContextMenu(e));
  }

  // The emulator's key filter: Ctrl+V and Shift+Insert are left to the browser's paste,
  // Ctrl+C with a selection copies it, Ctrl+Shift+C never reaches the session.
  keyFilter = (e: KeyboardEvent): boolean => {
    const ctrlOnly = e.ctrlKey && !e.altKey && !e.metaKey;
    if ((ctrlOnly && !e.shiftKey && e.code === "KeyV") || (e.shiftKey && !e.ctrlKey && e.key === "Insert")) {
      return false; // the browser's paste follows
    }
    if (ctrlOnly && e.code === "KeyC") {
      if (this.ctx.term.hasSelection()) {
        void navigator.clipboard?.writeText(this.ctx.term.getSelection()).catch(() => {});
        e.preventDefault();
        return false;
      }
      if (e.shiftKey) return false;
    }
    return true;
  };

  copy(text: string) {
    const t = text || this.ctx.term.getSelection();
    if (t) void navigator.clipboard?.writeText(t).catch(() => {});
  }

  // The clipboard answers later; a failed read (clipboard unavailable) pastes nothing.
  pasteFromClipboard() {
    let read: Promise<string>;
    try {
      read = navigator.clipboard.readText();
    } catch (e) {
      read = Promise.reject(e);
    }
    return this.input.pasteWhenRead(read);
  }

  private openContextMenu(e: MouseEvent) {
    const { term, host } = this.ctx;
    e.preventDefault();
    const selection = term.getSelection();
    let x = e.clientX;
    let y = e.clientY;
    const pos = term.getSelectionPosition();
    if (selection && pos) {
      const top = term.buffer.active.viewportY;
      const endRow = pos.end.y;
      if (endRow >= top && endRow < top + term.rows) {
        const r = host.getBoundingClientRect();
        x = r.left + 4 + (pos.end.x * (r.width - 4)) / term.cols;
        y = r.top + ((endRow - top + 1) * r.height) / term.rows;
      }
    }
    this.ctx.hooks.onContextMenu(x, y, selection);
  }

  dispose() {
    this.disposables.dispose();
  }
}
