// Output on its way into the emulator. xterm.js throws a write away once 50 MB wait to
// be parsed, and a fast producer (`cat` of a large file) outruns its parser: at most
// `high` bytes are handed to it at a time, the rest waits here, in order, and is handed
// on as it parses.

export type FeedWrite = (bytes: Uint8Array, parsed: () => void) => void;

export const FEED_HIGH = 8 << 20;

export class OutputFeed {
  private inFlight = 0;
  private readonly waiting: Uint8Array[] = [];

  constructor(
    private readonly write: FeedWrite,
    private readonly high = FEED_HIGH,
  ) {}

  push(bytes: Uint8Array) {
    if (bytes.length === 0) return;
    if (this.waiting.length > 0 || this.inFlight >= this.high) this.waiting.push(bytes);
    else this.hand(bytes);
  }

  // Bytes not yet handed to the emulator.
  get backlog(): number {
    return this.waiting.reduce((n, b) => n + b.length, 0);
  }

  private hand(bytes: Uint8Array) {
    this.inFlight += bytes.length;
    this.write(bytes, () => {
      this.inFlight -= bytes.length;
      while (this.waiting.length > 0 && this.inFlight < this.high) this.hand(this.waiting.shift()!);
    });
  }
}
