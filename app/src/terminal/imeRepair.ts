// Repairs of the emulator's composition handling. Hangul input on macOS: it sends
// every intermediate form of a syllable; HangulRepair keeps the latest form in a
// buffer and sends it once, when the next key or character arrives. On every OS:
// keepCompositionEnd, below.
import type { Terminal } from "@xterm/xterm";

function isHangul(ch: string): boolean {
  const c = ch.codePointAt(0) ?? 0;
  return (c >= 0x1100 && c <= 0x11ff) || (c >= 0x3130 && c <= 0x318f) || (c >= 0xac00 && c <= 0xd7af);
}

interface CompositionInternals {
  _core?: {
    _compositionHelper?: {
      _handleAnyTextareaChanges?: () => void;
      _isComposing?: boolean;
      _compositionPosition?: { start: number; end: number };
    };
  };
}

// The emulator learns where a composition ends in a timer after each change, and a key
// that ends the composition early sends the input element up to there. On a loaded
// machine the key comes before the timers (input goes first), so a stale end sent the
// wrong text instead of the syllable. The end is kept current as each change lands.
export function keepCompositionEnd(term: Terminal, host: HTMLElement): () => void {
  const helper = (term as unknown as CompositionInternals)._core?._compositionHelper;
  const onInput = () => {
    const ta = term.textarea;
    if (helper?._isComposing && helper._compositionPosition && ta) helper._compositionPosition.end = ta.value.length;
  };
  host.addEventListener("input", onInput, true);
  return () => host.removeEventListener("input", onInput, true);
}

export class HangulRepair {
  private buffer = "";
  private composing = false;
  private sending = false;
  private swallowNext = false;
  // Where the composed text starts in the input element: what is before it
  // was typed earlier and already sent.
  private compositionStart = 0;
  private readonly removers: (() => void)[] = [];

  constructor(
    private readonly term: Terminal,
    host: HTMLElement,
  ) {
    // The emulator's own diffing of its input element would send each
    // intermediate form.
    const helper = (term as unknown as CompositionInternals)._core?._compositionHelper;
    if (helper && typeof helper._handleAnyTextareaChanges === "function") helper._handleAnyTextareaChanges = () => {};

    // Capture on the host runs before the emulator's listeners on its input element.
    const on = <K extends keyof HTMLElementEventMap>(type: K, fn: (e: HTMLElementEventMap[K]) => void) => {
      host.addEventListener(type, fn, true);
      this.removers.push(() => host.removeEventListener(type, fn, true));
    };
    on("compositionstart", () => {
      this.composing = true;
      this.compositionStart = term.textarea?.value.length ?? 0;
    });
    on("compositionend", () => this.endComposition());
    on("input", (e) => this.onInput(e as InputEvent));
  }

  // False when a key-down must not be interpreted as a terminal key.
  keyDown(e: KeyboardEvent): boolean {
    const composingKey =
      this.composing ||
      this.sending ||
      e.isComposing ||
      e.key === "Process" ||
      e.key === "Dead" ||
      e.keyCode === 229 ||
      (e.key.length === 1 && e.key.charCodeAt(0) >= 128);
    if (composingKey) return false;
    this.flush();
    return true;
  }

  // Sends the buffered syllable as user input.
  flush() {
    if (!this.buffer) return;
    const text = this.buffer;
    this.buffer = "";
    this.sending = true;
    try {
      this.term.input(text, true);
    } finally {
      this.sending = false;
    }
    this.clearInput();
  }

  dispose() {
    for (const r of this.removers.splice(0)) r();
    this.buffer = "";
  }

  private clearInput() {
    const ta = this.term.textarea;
    if (ta) ta.value = "";
  }

  private endComposition() {
    this.composing = false;
    this.term.element?.querySelector(".composition-view")?.classList.remove("active");
    const ta = this.term.textarea;
    const text = ta?.value.slice(this.compositionStart) ?? "";
    // Emptied first, so the emulator's own end-of-composition finds nothing to send.
    this.clearInput();
    if (text) {
      this.flush();
      this.sending = true;
      try {
        this.term.input(text, true);
      } finally {
        this.sending = false;
      }
    }
    this.swallowNext = true;
  }

  private onInput(e: InputEvent) {
    if (this.swallowNext && (e.inputType === "insertFromComposition" || e.inputType === "insertText")) {
      this.swallowNext = false;
      e.stopImmediatePropagation();
      this.clearInput();
      return;
    }
    if (e.inputType === "insertReplacementText") {
      this.buffer = e.data ?? e.dataTransfer?.getData("text/plain") ?? "";
      e.stopImmediatePropagation();
      return;
    }
    if (e.inputType === "insertText") {
      const data = e.data ?? "";
      this.flush();
      if (data && isHangul(data)) {
        this.buffer = data;
        e.stopImmediatePropagation();
      }
    }
  }
}
