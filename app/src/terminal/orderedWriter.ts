// Input for one session, one write in flight at a time. The back end applies
// a session's writes in the order they were sent; keys typed while a write is
// in flight are joined into the next one, so a burst of input (key repeat, a
// slow link) is a few calls rather than one per key.

export type WriteBytes = (bytes: number[]) => Promise<unknown>;

export class OrderedWriter {
  private queued: number[] = [];
  private busy = false;
  private closed = false;

  constructor(private readonly send: WriteBytes) {}

  write(bytes: ArrayLike<number>) {
    if (this.closed || bytes.length === 0) return;
    for (let i = 0; i < bytes.length; i++) this.queued.push(bytes[i]);
    if (!this.busy) void this.pump();
  }

  close() {
    this.closed = true;
    this.queued = [];
  }

  private async pump() {
    this.busy = true;
    while (this.queued.length > 0 && !this.closed) {
      const chunk = this.queued;
      this.queued = [];
      try {
        await this.send(chunk);
      } catch {
        // a failed write is not reported; later input still goes
      }
    }
    this.busy = false;
  }
}
