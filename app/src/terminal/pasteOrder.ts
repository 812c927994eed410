// Input for one session in the order the user gave it, when a paste's text comes
// after keys typed behind it: the clipboard is read asynchronously, so Paste and
// then Enter would otherwise send the Enter first and leave the pasted line unrun.

// Longest that keys wait behind a clipboard read that does not answer (a clipboard
// owner that hangs); then they go, and the paste follows whenever it comes.
export const PASTE_HOLD_MS = 5000;

type Entry<T> = { input: T } | { text: string | null };

export class PasteOrder<T> {
  private queue: Entry<T>[] = [];
  private pasting = false;

  constructor(
    private readonly send: (input: T) => void,
    // Hands the text to the emulator, which sends it back through `input`.
    private readonly paste: (text: string) => void,
  ) {}

  // Input typed now: sent at once unless a paste before it is still being read.
  input(x: T) {
    if (this.pasting || this.queue.length === 0) this.send(x);
    else this.queue.push({ input: x });
  }

  // Pastes what `read` yields, ahead of the input typed after this call; a read
  // that fails pastes nothing.
  pasteWhenRead(read: Promise<string>): Promise<void> {
    const entry: { text: string | null } = { text: null };
    this.queue.push(entry);
    const held = setTimeout(() => this.giveUp(entry), PASTE_HOLD_MS);
    return read
      .then((t) => t, () => "")
      .then((text) => {
        clearTimeout(held);
        if (this.queue.includes(entry)) {
          entry.text = text;
          this.release();
        } else if (text) {
          this.pasteNow(text);
        }
      });
  }

  // The read is taking too long: the input behind it goes without it.
  private giveUp(entry: Entry<T>) {
    const at = this.queue.indexOf(entry);
    if (at === -1) return;
    this.queue.splice(at, 1);
    this.release();
  }

  private release() {
    while (this.queue.length > 0) {
      const head = this.queue[0];
      if ("text" in head && head.text === null) return;
      this.queue.shift();
      if ("input" in head) this.send(head.input);
      else if (head.text) this.pasteNow(head.text);
    }
  }

  private pasteNow(text: string) {
    this.pasting = true;
    try {
      this.paste(text);
    } finally {
      this.pasting = false;
    }
  }
}
