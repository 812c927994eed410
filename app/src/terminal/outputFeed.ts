// Output on its way into the emulator. xterm.js throws a write away once 50 MB wait to
// be parsed, and a fast producer (`cat` of a large file) outruns its parser: at most
// `high` bytes are handed to it at a time, the rest waits here, in order, and is handed
// on as it parses.

import { joinBytes } from "./utf8Carry";

export type FeedWrite = (bytes: Uint8Array, parsed: () => void) => void;

export const FEED_HIGH = 8 << 20;
// Waiting chunks are joined into writes of about this size at most: fewer writes of
// small chunks, and no copy of large ones.
export const FEED_JOIN = 256 << 10;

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
      // Handed on once half has been parsed, the waiting chunks joined into one write
      // that fills the room: a write per small chunk costs the emulator more than it
      // parses (a PTY gives a few KiB at a time).
      while (this.waiting.length > 0 && this.inFlight <= this.high / 2) this.hand(this.take(this.high - this.inFlight));
    });
  }

  // The first waiting chunk, joined with those after it that fit in `room` and the join
  // size.
  private take(room: number): Uint8Array {
    const limit = Math.min(room, FEED_JOIN);
    let n = 0;
    let size = 0;
    while (n < this.waiting.length && (n === 0 || size + this.waiting[n].length <= limit)) size += this.waiting[n++].length;
    const parts = this.waiting.splice(0, n);
    return n === 1 ? parts[0] : joinBytes(parts);
  }
}
