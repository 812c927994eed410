// Files dropped on the view: a local shell gets their names typed, a remote session
// gets them uploaded.
import { getClipboardFiles, uploadData } from "../../lib/ipc";
import { DROP_REFUSED, dropLine } from "../quoting";
import type { TerminalContext } from "./context";
import { Disposables } from "./disposables";
import { fileBytes } from "./files";

export class DropAddon {
  private readonly disposables = new Disposables();

  constructor(
    private readonly ctx: TerminalContext,
    private readonly sessionKind: "ssh" | "local",
  ) {}

  activate() {
    const { container, hooks } = this.ctx;
    this.disposables.listen(container, "dragenter", (e) => this.onDragOver(e));
    this.disposables.listen(container, "dragover", (e) => this.onDragOver(e));
    this.disposables.listen(container, "dragleave", (e) => {
      if (!e.relatedTarget || !container.contains(e.relatedTarget as Node)) hooks.onDragOver(false);
    });
    this.disposables.listen(container, "drop", (e) => this.onDrop(e));
  }

  private onDragOver(e: DragEvent) {
    if (!e.dataTransfer?.types.includes("Files")) return;
    e.preventDefault();
    this.ctx.hooks.onDragOver(true);
  }

  private onDrop(e: DragEvent) {
    this.ctx.hooks.onDragOver(false);
    const files = Array.from(e.dataTransfer?.files ?? []);
    if (files.length === 0) return;
    e.preventDefault();
    if (this.sessionKind === "local") void this.typeDroppedNames(files);
    else {
      for (const f of files) {
        void fileBytes(f)
          .then((bytes) => uploadData(this.ctx.sessionId, bytes, f.name))
          .catch((err) => console.error("Upload failed:", err));
      }
    }
  }

  // Names reach the shell as single-quoted words through the emulator's
  // paste (bracketed paste applies); a name with a control character is
  // refused rather than typed.
  private async typeDroppedNames(files: File[]) {
    let paths: string[] = [];
    try {
      paths = await getClipboardFiles();
    } catch {
      paths = [];
    }
    const names = Array.isArray(paths) && paths.length > 0 ? paths : files.map((f) => f.name);
    const line = dropLine(names);
    if (!line.ok) {
      this.ctx.hooks.onNotice(DROP_REFUSED + line.refused.map((n) => JSON.stringify(n)).join(", "));
      return;
    }
    if (!this.ctx.disposed) this.ctx.term.paste(line.text);
  }

  dispose() {
    this.disposables.dispose();
  }
}
