// Running and finished transfers, fed by the back end's events. A finished
// entry is removed after 3 s (completed) or 5 s (failed); a completion that
// arrives before the command's answer is never overwritten by it, nor brought
// back by it once removed.
import {
  cancelTransfer,
  downloadFile,
  onDownloadCompleted,
  onDownloadFailed,
  onTransferCompleted,
  onTransferFailed,
  onTransferProgress,
  type Unlisten,
} from "../lib/ipc";
import { Store } from "../lib/store";
import { baseName } from "./format";

export type TransferStatus = "uploading" | "downloading" | "completed" | "failed";

export interface TransferEntry {
  id: string;
  sessionId: string;
  filename: string;
  bytesSent: number;
  totalBytes: number;
  percentage: number;
  status: TransferStatus;
  remotePath?: string;
  error?: string;
}

export const COMPLETED_REMOVAL_MS = 3000;
export const FAILED_REMOVAL_MS = 5000;

export interface TransferStoreHooks {
  // Types an uploaded file's remote path at the prompt of its own session.
  typePath(sessionId: string, remotePath: string): void;
  setTimeout?: (f: () => void, ms: number) => unknown;
  clearTimeout?: (t: unknown) => void;
}

// The value is the list of entries in the order they first came.
export class TransferStore extends Store<TransferEntry[]> {
  private table = new Map<string, TransferEntry>();
  private timers = new Map<string, unknown>();
  private unlisten: Unlisten[] = [];
  private activeSession: string | null = null;
  // Download requests still waiting for their answer, and the downloads that ended
  // meanwhile: a late answer must not bring back an entry that finished and left.
  private asking = 0;
  private endedWhileAsking = new Set<string>();

  constructor(private readonly hooks: TransferStoreHooks) {
    super([]);
  }

  start() {
    this.stop();
    this.unlisten = [
      onTransferProgress((p) =>
        this.put(p.transfer_id, (old) => ({
          id: p.transfer_id,
          sessionId: p.session_id,
          filename: old?.filename ?? "",
          bytesSent: p.bytes_sent,
          totalBytes: p.total_bytes,
          percentage: p.percentage ?? 0,
          status: "uploading",
        })),
      ),
      onTransferCompleted((p) => {
        this.put(
          p.transfer_id,
          (old) => ({
            id: p.transfer_id,
            sessionId: p.session_id,
            filename: p.filename,
            remotePath: p.remote_path,
            bytesSent: old?.totalBytes ?? 0,
            totalBytes: old?.totalBytes ?? 0,
            percentage: 100,
            status: "completed",
          }),
          COMPLETED_REMOVAL_MS,
        );
        if (p.session_id === this.activeSession && p.remote_path) this.hooks.typePath(p.session_id, p.remote_path);
      }),
      onTransferFailed((p) =>
        this.put(
          p.transfer_id,
          (old) => ({
            id: p.transfer_id,
            sessionId: p.session_id,
            filename: old?.filename ?? "",
            bytesSent: old?.bytesSent ?? 0,
            totalBytes: old?.totalBytes ?? 0,
            percentage: old?.percentage ?? 0,
            status: "failed",
            error: p.error,
          }),
          FAILED_REMOVAL_MS,
        ),
      ),
      onDownloadCompleted((p) => {
        this.noteEnded(p.transfer_id);
        this.put(
          p.transfer_id,
          () => ({
            id: p.transfer_id,
            sessionId: p.session_id,
            filename: p.filename,
            remotePath: p.local_path,
            bytesSent: 0,
            totalBytes: 0,
            percentage: 100,
            status: "completed",
          }),
          COMPLETED_REMOVAL_MS,
        );
      }),
      onDownloadFailed((p) => {
        this.noteEnded(p.transfer_id);
        this.put(
          p.transfer_id,
          (old) => ({
            id: p.transfer_id,
            sessionId: p.session_id,
            filename: old?.filename ?? "download",
            bytesSent: 0,
            totalBytes: 0,
            percentage: 0,
            status: "failed",
            error: p.error,
          }),
          FAILED_REMOVAL_MS,
        );
      }),
    ];
  }

  stop() {
    for (const u of this.unlisten.splice(0)) u();
    const clear = this.hooks.clearTimeout ?? ((t) => clearTimeout(t as ReturnType<typeof setTimeout>));
    for (const t of this.timers.values()) clear(t);
    this.timers.clear();
  }

  setActiveSession(id: string | null) {
    this.activeSession = id;
  }

  private changed() {
    this.set([...this.table.values()]);
  }

  private put(id: string, make: (old: TransferEntry | undefined) => TransferEntry, removeAfter?: number) {
    this.table.set(id, make(this.table.get(id)));
    if (removeAfter !== undefined) {
      const set = this.hooks.setTimeout ?? setTimeout;
      const clear = this.hooks.clearTimeout ?? ((t) => clearTimeout(t as ReturnType<typeof setTimeout>));
      if (this.timers.has(id)) clear(this.timers.get(id));
      this.timers.set(
        id,
        set(() => {
          this.timers.delete(id);
          if (this.table.delete(id)) this.changed();
        }, removeAfter),
      );
    }
    this.changed();
  }

  cancel(id: string) {
    cancelTransfer(id).catch(() => {});
    if (this.table.delete(id)) this.changed();
  }

  private noteEnded(id: string) {
    if (this.asking > 0) this.endedWhileAsking.add(id);
  }

  async startDownload(sessionId: string, remotePath: string) {
    let id: string;
    this.asking++;
    try {
      // Without a file name the download would have no target name.
      if (baseName(remotePath) === "") throw new Error(`no file name in ${JSON.stringify(remotePath)}`);
      id = await downloadFile(sessionId, remotePath);
    } catch (e) {
      this.doneAsking();
      console.error("Download request failed:", e);
      return;
    }
    const ended = this.endedWhileAsking.has(id);
    this.doneAsking();
    // The events may have finished the entry already, or finished and removed it.
    if (ended || this.table.has(id)) return;
    this.table.set(id, {
      id,
      sessionId,
      filename: baseName(remotePath),
      bytesSent: 0,
      totalBytes: 0,
      percentage: 0,
      status: "downloading",
    });
    this.changed();
  }

  private doneAsking() {
    if (--this.asking === 0) this.endedWhileAsking.clear();
  }
}
