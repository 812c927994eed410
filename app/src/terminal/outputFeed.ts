// Output on its way into the emulator. xterm.js throws a write away once 50 MB wait to
// be parsed, and a fast producer (`cat` of a large file) outruns its parser: at most
// `high` bytes are handed to it at a time, the rest waits here, in order, and is handed
// on as it parses. Each push may name what to call once its bytes have been parsed: the
// session's output is held back until then, so what waits here stays small.

import { incompleteTailStart, joinBytes } from "./utf8Carry";

export type FeedWrite = (bytes: Uint8Array, parsed: () => void) => void;

// The figures below are the page feed's bounds of the output chain the back end names
// (core/src/util/flow_limits.hpp); its tests fail when the two differ. `high` is the
// session's output in flight: the page gets no more before it has parsed some.
export const FEED_HIGH = 2 << 20;
// Waiting chunks are joined into writes of about this size at most: fewer writes of
// small chunks, and no copy of large ones. The emulator parses a write in one go and
// then waits for its next timer (WebKit holds a timer set inside a chain of timers to
// 4 ms at least), and the page draws a frame between: during a flood, fewer and larger
// writes spend less of it there. Measured against 256 KiB with xterm.js parsing about
// 10 MiB/s, 512 KiB was ahead in each of five paired runs.
export const FEED_JOIN = 512 << 10;
// A terminal behind another tab is fed this much per task at most, so its parsing never
// holds the page for long: the terminal in front echoes a key within a frame however
// fast the ones behind it produce. A chunk larger than a write is handed on in pieces:
// the emulator parses a write in one go, and a megabyte of short lines holds the page
// for a tenth of a second or more.
export const FEED_PACED = 16 << 10;
// While the user types, a terminal behind another tab waits this long between its
// writes. What the emulator parses leaves garbage behind (objects for every line that
// scrolls), and with two floods parsed behind the tab the engine's collector held the
// page for 30 to 60 ms at a time: the terminal in front echoed a key in two frames or
// more. Those behind go back to full pace a while after the last key.
export const FEED_YIELD_MS = 100;
export const INPUT_PRIORITY_MS = 1000;

let lastInput = Number.NEGATIVE_INFINITY;

// A key (or paste) from the user in any terminal of this page.
export function noteUserInput(at: number = performance.now()) {
  lastInput = at;
}

function pacedDelay(): number {
  return performance.now() - lastInput < INPUT_PRIORITY_MS ? FEED_YIELD_MS : 0;
}

interface Waiting {
  bytes: Uint8Array;
  done?: () => void;
}

export class OutputFeed {
  private inFlight = 0;
  private readonly waiting: Waiting[] = [];
  // What to call for the writes the emulator has not parsed yet.
  private readonly unparsed = new Set<(() => void)[]>();
  private abandoned = false;
  private paced = false;
  private resume: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly write: FeedWrite,
    private readonly high = FEED_HIGH,
  ) {}

  // Paced: small writes, the next one in a later task (later still while the user types).
  setPaced(paced: boolean) {
    if (paced === this.paced) return;
    this.paced = paced;
    if (!paced) this.handWaiting();
  }

  private get limit(): number {
    return this.paced ? Math.min(FEED_PACED, this.high) : this.high;
  }

  push(bytes: Uint8Array, done?: () => void) {
    if (this.abandoned) {
      done?.();
      return;
    }
    if (bytes.length === 0) {
      done?.();
      return;
    }
    const idle = this.waiting.length === 0 && this.inFlight < this.limit;
    this.waiting.push({ bytes, done });
    if (!idle) return;
    this.hand(this.take(this.limit - this.inFlight));
    if (!this.paced) this.handWaiting();
  }

  // Bytes not yet handed to the emulator.
  get backlog(): number {
    return this.waiting.reduce((n, w) => n + w.bytes.length, 0);
  }

  // The emulator is gone: nothing more is written, and every push counts as taken in.
  abandon() {
    this.abandoned = true;
    clearTimeout(this.resume);
    const pending = [...this.unparsed].flat();
    this.unparsed.clear();
    for (const w of this.waiting.splice(0)) if (w.done) pending.push(w.done);
    for (const done of pending) done();
  }

  private hand(parts: Waiting[]) {
    const bytes = parts.length === 1 ? parts[0].bytes : joinBytes(parts.map((p) => p.bytes));
    const dones: (() => void)[] = [];
    for (const p of parts) if (p.done) dones.push(p.done);
    this.inFlight += bytes.length;
    this.unparsed.add(dones);
    this.write(bytes, () => {
      if (!this.unparsed.delete(dones)) return;
      this.inFlight -= bytes.length;
      for (const done of dones) done();
      if (!this.paced) this.handWaiting();
      else if (this.resume === undefined) {
        this.resume = setTimeout(() => {
          this.resume = undefined;
          this.handWaiting();
        }, pacedDelay());
      }
    });
  }

  // Handed on once half has been parsed, the waiting chunks joined into one write that
  // fills the room: a write per small chunk costs the emulator more than it parses (a
  // PTY gives a few KiB at a time).
  private handWaiting() {
    if (this.abandoned) return;
    const limit = this.limit;
    while (this.waiting.length > 0 && this.inFlight <= limit / 2) this.hand(this.take(limit - this.inFlight));
  }

  // The first waiting chunk, with those after it that fit in `room` and the join size;
  // of a chunk larger than that, its first part (never cutting a character in two).
  private take(room: number): Waiting[] {
    const limit = Math.min(room, FEED_JOIN);
    const first = this.waiting[0];
    if (first.bytes.length > limit) {
      const cut = incompleteTailStart(first.bytes.subarray(0, limit));
      if (cut > 0) {
        const piece = first.bytes.subarray(0, cut);
        first.bytes = first.bytes.subarray(cut);
        return [{ bytes: piece }];
      }
    }
    let n = 0;
    let size = 0;
    while (n < this.waiting.length && (n === 0 || size + this.waiting[n].bytes.length <= limit)) {
      size += this.waiting[n++].bytes.length;
    }
    return this.waiting.splice(0, n);
  }
}
