// The session's output into the emulator, flow-controlled by the output feed.
import { onSessionOutput, type Unlisten } from "../../lib/ipc";
import { FEED_JOIN, OutputFeed } from "../outputFeed";
import { Utf8Carry } from "../utf8Carry";
import type { TerminalContext } from "./context";

export const OUTPUT_HOLD_MS = 2000;

interface ArrivedGroup {
  chunks: Uint8Array[];
  size: number;
  parsed: Promise<void>;
  done: () => void;
}

export class OutputAddon {
  private readonly carry = new Utf8Carry();
  private readonly feed: OutputFeed;
  // The chunks of the delivery under way, in groups of at most a join's size, each
  // with the promise of its parse.
  private arrived: ArrivedGroup[] = [];
  private unlisten: Unlisten | undefined;
  // Until the view's first fit the emulator has its own 80 columns: output written then
  // would wrap there, and a login that prints long lines would fill the scrollback with
  // rows its real width does not need and push its first lines out. It waits (the
  // session's output with it) until `release`, or OUTPUT_HOLD_MS at most: a page that is
  // not shown gets no animation frames, and its sessions must not stop meanwhile.
  private held = true;
  private readonly holdTimer: ReturnType<typeof setTimeout>;

  constructor(private readonly ctx: TerminalContext) {
    this.feed = new OutputFeed((bytes, parsed) => ctx.term.write(bytes, parsed));
    this.feed.setPaced(!ctx.active);
    this.holdTimer = setTimeout(() => this.release(), OUTPUT_HOLD_MS);
  }

  // The chunks of one delivery (the shell hands events over in batches) become a few
  // writes of up to a join's size, once the batch has been gone through: the emulator
  // pays for each write. Each chunk is answered with the promise of its write's parse:
  // the session sends more only as the emulator keeps up, and a large delivery is
  // taken in write by write, not all at its end (the session would wait for the whole
  // of it, and the emulator then for the next).
  activate() {
    const ctx = this.ctx;
    this.unlisten = onSessionOutput(ctx.sessionId, (p) => {
      if (ctx.disposed) return;
      let group = this.arrived[this.arrived.length - 1];
      if (!group || (group.size > 0 && group.size + p.data.length > FEED_JOIN)) {
        let done!: () => void;
        const parsed = new Promise<void>((resolve) => (done = resolve));
        group = { chunks: [], size: 0, parsed, done };
        if (this.arrived.push(group) === 1) queueMicrotask(() => this.writeArrived());
      }
      group.chunks.push(p.data);
      group.size += p.data.length;
      return group.parsed;
    });
  }

  // Behind another tab: small writes, so the one in front stays quick.
  setPaced(paced: boolean) {
    this.feed.setPaced(paced);
  }

  // The view has been fitted, or tried to be (a hidden one cannot be until it shows, and
  // its output must not wait for that).
  release() {
    if (!this.held) return;
    this.held = false;
    clearTimeout(this.holdTimer);
    this.writeArrived();
  }

  private writeArrived() {
    if (this.held) return;
    const groups = this.arrived;
    this.arrived = [];
    for (const g of groups) {
      if (this.ctx.disposed) g.done();
      else this.feed.push(this.carry.pushAll(g.chunks), g.done);
    }
  }

  dispose() {
    this.unlisten?.();
    // What the emulator never parses is not waited for, held output included.
    this.release();
    this.feed.abandon();
  }
}
