// Keys, pastes and IME text from the emulator to the session, in order, and the
// keys the view keeps for itself.
import { writeSession } from "../../lib/ipc";
import { keys } from "../../lib/keys";
import { HangulRepair, keepCompositionEnd } from "../imeRepair";
import { OrderedWriter } from "../orderedWriter";
import { PasteOrder } from "../pasteOrder";
import { noteUserInput } from "../outputFeed";
import type { TerminalContext } from "./context";
import { Disposables } from "./disposables";

// False: the key-down is the view's, not the emulator's.
export type KeyFilter = (e: KeyboardEvent) => boolean;

export class InputAddon {
  private readonly writer: OrderedWriter;
  private readonly order: PasteOrder<Uint8Array>;
  private readonly encoder = new TextEncoder();
  private readonly ime: HangulRepair | undefined;
  private readonly disposables = new Disposables();

  constructor(
    private readonly ctx: TerminalContext,
    os: string,
  ) {
    this.writer = new OrderedWriter((bytes) => writeSession(ctx.sessionId, bytes));
    this.order = new PasteOrder(
      (bytes) => this.writer.write(bytes),
      (text) => {
        if (!ctx.disposed) ctx.term.paste(text);
      },
    );
    if (os === "macos") this.ime = new HangulRepair(ctx.term, ctx.host);
    this.disposables.add(keepCompositionEnd(ctx.term, ctx.host));
  }

  // The filters see each key-down after the IME repair, in the order given.
  activate(filters: KeyFilter[]) {
    const { term } = this.ctx;
    this.disposables.add(
      term.onData((data) => {
        if (this.ctx.active) noteUserInput();
        this.order.input(this.encoder.encode(data));
      }),
    );
    this.disposables.add(term.onBinary((data) => this.order.input(Uint8Array.from(data, (c) => c.charCodeAt(0) & 0xff))));
    term.attachCustomKeyEventHandler((e) => {
      if (keys.claimed()) return false;
      if (e.type !== "keydown") return true;
      if (this.ime && !this.ime.keyDown(e)) return false;
      return filters.every((f) => f(e));
    });
  }

  // Pastes the text `read` yields; keys typed before it comes follow it.
  pasteWhenRead(read: Promise<string>): Promise<void> {
    return this.order.pasteWhenRead(read);
  }

  dispose() {
    this.disposables.dispose();
    this.writer.close();
    this.ime?.dispose();
  }
}
