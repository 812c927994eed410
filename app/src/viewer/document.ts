// One viewer's file: the last read (only the latest request's answer is
// applied), the text being edited and whether it differs from the saved text.
import { readRemoteFile, writeRemoteFile, type FileContent } from "../lib/ipc";
import { Store, merged } from "../lib/store";
import { noteFileWritten } from "../lib/written";

export interface DocumentState {
  content: FileContent | null;
  loading: boolean;
  error: string | null;
  textContent: string;
  dirty: boolean;
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export class DocumentStore extends Store<DocumentState> {
  private saved = "";
  private request = 0;

  constructor(
    private sessionId: string,
    private remotePath: string,
  ) {
    super({ content: null, loading: true, error: null, textContent: "", dirty: false });
  }

  private patch(p: Partial<DocumentState>) {
    this.set(merged(this.get(), p));
  }

  setTarget(sessionId: string, remotePath: string) {
    this.sessionId = sessionId;
    this.remotePath = remotePath;
  }

  async reload(): Promise<void> {
    const n = ++this.request;
    this.patch({ loading: true, error: null });
    try {
      const content = await readRemoteFile(this.sessionId, this.remotePath);
      if (n !== this.request) return;
      if (content.is_text) {
        // Invalid UTF-8 shows as replacement characters.
        const text = new TextDecoder("utf-8", { fatal: false }).decode(Uint8Array.from(content.data));
        this.saved = text;
        this.patch({ content, textContent: text, dirty: false, loading: false });
      } else {
        this.patch({ content, dirty: false, loading: false });
      }
    } catch (e) {
      if (n !== this.request) return;
      this.patch({ error: errorText(e), loading: false });
    }
  }

  updateText(text: string) {
    this.patch({ textContent: text, dirty: text !== this.saved });
  }

  // The saved text becomes what was sent, so typing during the write stays changed.
  async save(): Promise<void> {
    const sent = this.get().textContent;
    await writeRemoteFile(this.sessionId, this.remotePath, sent);
    noteFileWritten(this.sessionId, this.remotePath);
    this.saved = sent;
    this.patch({ dirty: this.get().textContent !== sent });
  }
}
