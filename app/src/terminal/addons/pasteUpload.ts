// A paste into the view: images and files go to the session as uploads, text to the
// emulator's paste.
import { getClipboardFiles, uploadData, uploadFile } from "../../lib/ipc";
import type { TerminalContext } from "./context";
import { Disposables } from "./disposables";
import { fileBytes, lastPathComponent, subtype } from "./files";

export class PasteUploadAddon {
  private readonly disposables = new Disposables();

  constructor(private readonly ctx: TerminalContext) {}

  activate() {
    this.disposables.listen(this.ctx.container, "paste", (e) => this.onPaste(e), true);
  }

  private onPaste(e: ClipboardEvent) {
    e.preventDefault();
    e.stopPropagation();
    const data = e.clipboardData;
    const now = Date.now();
    const images: File[] = [];
    const files: File[] = [];
    for (const item of data?.items ?? []) {
      if (item.kind !== "file") continue;
      const f = item.getAsFile();
      if (f && item.type.startsWith("image/")) images.push(f);
    }
    for (const f of data?.files ?? []) files.push(f);
    // Kept in case the asynchronous clipboard cannot be read.
    const eventText = data?.getData("text/plain") ?? "";
    void this.pasteData(now, images, files, eventText);
  }

  private async pasteData(now: number, images: File[], files: File[], eventText: string) {
    const id = this.ctx.sessionId;
    // One after the other; a failed upload (shown by the transfer cards)
    // does not stop the next.
    const upload = async (start: () => Promise<unknown>) => {
      try {
        await start();
      } catch {
        // reported through the transfer events
      }
    };
    if (images.length > 0) {
      for (const [i, img] of images.entries()) {
        await upload(async () => uploadData(id, await fileBytes(img), `paste-${now}-${i}.${subtype(img.type)}`));
      }
      return;
    }
    if (files.length > 0) {
      let paths: string[] = [];
      try {
        paths = await getClipboardFiles();
      } catch {
        paths = [];
      }
      if (Array.isArray(paths) && paths.length > 0) {
        for (const p of paths) await upload(() => uploadFile(id, p, lastPathComponent(p)));
      } else {
        for (const f of files) await upload(async () => uploadData(id, await fileBytes(f), f.name));
      }
      return;
    }
    try {
      const items = await navigator.clipboard.read();
      for (const item of items) {
        const type = item.types.find((t) => t.startsWith("image/"));
        if (!type) continue;
        const blob = await item.getType(type);
        await upload(async () => uploadData(id, await fileBytes(blob), `paste-${now}.${subtype(type)}`));
        return;
      }
    } catch {
      // no image on the clipboard, or it cannot be read
    }
    let text = "";
    try {
      text = await navigator.clipboard.readText();
    } catch {
      text = eventText;
    }
    if (text && !this.ctx.disposed) this.ctx.term.paste(text);
  }

  dispose() {
    this.disposables.dispose();
  }
}
