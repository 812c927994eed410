// One viewer's file: the last read (only the latest request's answer is
// applied), the text being edited and whether it differs from the saved text.
import { readRemoteFile, writeRemoteFile, type FileContent } from "../lib/ipc";

export interface DocumentSnapshot {
  content: FileContent | null;
  loading: boolean;
  error: string | null;
  textContent: string;
  dirty: boolean;
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export class FileDocument {
  private s: DocumentSnapshot = { content: null, loading: true, error: null, textContent: "", dirty: false };
  private saved = "";
  private request = 0;
  private listeners = new Set<() => void>();

  constructor(
    private sessionId: string,
    private remotePath: string,
  ) {}

  subscribe = (l: () => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };
  getSnapshot = () => this.s;

  private set(patch: Partial<DocumentSnapshot>) {
    this.s = { ...this.s, ...patch };
    for (const l of [...this.listeners]) l();
  }

  setTarget(sessionId: string, remotePath: string) {
    this.sessionId = sessionId;
    this.remotePath = remotePath;
  }

  async reload(): Promise<void> {
    const n = ++this.request;
    this.set({ loading: true, error: null });
    try {
      const content = await readRemoteFile(this.sessionId, this.remotePath);
      if (n !== this.request) return;
      if (content.is_text) {
        // Invalid UTF-8 shows as replacement characters.
        const text = new TextDecoder("utf-8", { fatal: false }).decode(Uint8Array.from(content.data));
        this.saved = text;
        this.set({ content, textContent: text, dirty: false, loading: false });
      } else {
        this.set({ content, dirty: false, loading: false });
      }
    } catch (e) {
      if (n !== this.request) return;
      this.set({ error: errorText(e), loading: false });
    }
  }

  updateText(text: string) {
    this.set({ textContent: text, dirty: text !== this.saved });
  }

  // The saved text becomes what was sent, so typing during the write stays changed.
  async save(): Promise<void> {
    const sent = this.s.textContent;
    await writeRemoteFile(this.sessionId, this.remotePath, sent);
    this.saved = sent;
    this.set({ dirty: this.s.textContent !== sent });
  }
}
