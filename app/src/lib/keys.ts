// Where the page's keys go. One owner decides it for every element: the terminal in
// front (the active tab's, or the focused pane's while split) has them unless an
// overlay that claimed them is open or a field that takes text has them. When the
// focus lands on something that takes no text (the body, a button, the chrome) or the
// last claim is released, the keys go back to the terminal in front at once, in the
// same task, so the next key cannot fall between.
import { useLayoutEffect, type RefObject } from "react";

// What the owner needs of a terminal view.
export interface KeyTerminal {
  // Gives its input element the focus without scrolling.
  focus(): void;
  // The node is inside the view (its input, its search bar, its menu).
  owns(node: Node): boolean;
  // Sends text to its session as if typed.
  input(data: string): void;
}

export type ClaimKind = "dialog" | "palette" | "picker" | "menu" | "find";

interface Claim {
  el: HTMLElement | null;
  kind: ClaimKind;
  // Where the focus was when the overlay opened: it goes back there when the overlay
  // closes, if that still takes the keys (a field, a find bar below).
  before: Element | null;
}

export interface HeldKeys {
  // The session the keys were held for exists: they go to its terminal once it registers.
  deliver(sessionId: string): void;
  // No session came of it: they go to the terminal in front.
  fail(): void;
}

// Text the held keys stand for, as the emulator sends them in its default modes. Keys
// with Ctrl, Alt or Meta are shortcuts and pass.
const HELD_KEYS: Record<string, string> = { Enter: "\r", Backspace: "\x7f", Tab: "\t" };
function heldText(e: KeyboardEvent): string | null {
  if (e.ctrlKey || e.metaKey || e.altKey || e.isComposing) return null;
  if ([...e.key].length === 1) return e.key;
  return HELD_KEYS[e.key] ?? null;
}

// Elements that take text themselves; a terminal's own input is not one of them here.
function takesText(el: Element | null): boolean {
  if (!(el instanceof HTMLElement)) return false;
  if (el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement || el.isContentEditable) return true;
  if (!(el instanceof HTMLInputElement)) return false;
  return !["button", "checkbox", "radio", "range", "color", "file", "image", "reset", "submit"].includes(el.type);
}

// A bound on keys held for a session that is being created: a connect that hangs must
// not gather an unbounded backlog.
export const HELD_KEYS_MAX = 4096;

// Keys held for a session being created; `for` is its id once it exists.
interface Held {
  text: string;
  for: string | null;
}

export class KeysOwner {
  private readonly terminals = new Map<string, KeyTerminal>();
  private front: string | null = null;
  private readonly claims: Claim[] = [];
  private keyInFlight: KeyboardEvent | null = null;
  private lastFocused: EventTarget | null = null;
  private focusedBefore: EventTarget | null = null;
  private holding: Held | null = null;
  private installed: (() => void) | null = null;

  // Listens on the document: the focus landing on what takes no text, and the key being
  // dispatched (so that a claim released by a key does not hand that key on).
  install(): () => void {
    if (this.installed) return this.installed;
    const onKey = (e: KeyboardEvent) => {
      this.keyInFlight = e;
      this.holdKey(e);
    };
    const onFocus = (e: FocusEvent) => {
      this.focusedBefore = this.lastFocused;
      this.lastFocused = e.target;
      queueMicrotask(() => this.focusMoved());
    };
    const onFocusOut = (e: FocusEvent) => {
      // Into another element: its focusin decides. Out of the window: the element keeps
      // the focus for when the window has it again.
      if (e.relatedTarget === null) queueMicrotask(() => this.focusMoved());
    };
    window.addEventListener("keydown", onKey, true);
    document.addEventListener("focusin", onFocus, true);
    document.addEventListener("focusout", onFocusOut, true);
    this.installed = () => {
      window.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusin", onFocus, true);
      document.removeEventListener("focusout", onFocusOut, true);
      this.installed = null;
    };
    return this.installed;
  }

  register(sessionId: string, terminal: KeyTerminal): () => void {
    this.terminals.set(sessionId, terminal);
    const held = this.holding;
    if (held && held.for === sessionId) this.release(held);
    else if (this.isFront(sessionId) && !this.busyElsewhere()) terminal.focus();
    return () => {
      if (this.terminals.get(sessionId) === terminal) this.terminals.delete(sessionId);
    };
  }

  // The terminal in front changed (a tab, a session row, a pane): it takes the keys at once.
  setFront(sessionId: string | null) {
    if (sessionId === this.front) return;
    this.front = sessionId;
    // The user went on to another terminal before the new session's view came: the keys
    // held for it go to the one in front now, and no more are held.
    const held = this.holding;
    if (held?.for && sessionId !== held.for && this.frontTerminal()) this.release(held, true);
    else if (this.frontTerminal() && !this.busyElsewhere()) this.handBack();
  }

  // The keys go to an open overlay (`el`, or wherever it puts the focus) until the
  // returned release, which hands them to the claim before it or the terminal in front.
  claim(el: HTMLElement | null, kind: ClaimKind): () => void {
    // An overlay whose field took the focus as it mounted came from where the focus was before.
    let before = document.activeElement;
    if (before && el?.contains(before)) before = this.focusedBefore instanceof Element ? this.focusedBefore : null;
    const c: Claim = { el, kind, before };
    this.claims.push(c);
    return () => {
      const at = this.claims.indexOf(c);
      if (at < 0) return;
      const top = at === this.claims.length - 1;
      this.claims.splice(at, 1);
      if (!top) return;
      // A find bar the focus had left gives nothing back: the keys are elsewhere already.
      if (c.kind === "find" && !(this.lastFocused instanceof Node && c.el?.contains(this.lastFocused))) return;
      this.swallowKeyInFlight();
      // The focus is leaving with the overlay (or left with it): it goes back to where it
      // was, when that is a field or inside the claim below. A field the overlay did not
      // hold (one it opened beside it) keeps the keys.
      const el = document.activeElement;
      const leaving = !el || el === document.body || !!c.el?.contains(el);
      const back = leaving && c.before instanceof HTMLElement && c.before.isConnected ? c.before : null;
      const below = this.claims.at(-1);
      if (below) {
        if (back && below.el?.contains(back)) back.focus({ preventScroll: true });
        // Over a find bar the focus was in its emulator, which the terminal in front gets back.
        else if (below.kind !== "find" && below.el?.isConnected && !below.el.contains(el))
          below.el.focus({ preventScroll: true });
        return;
      }
      if (back && takesText(back) && !this.inTerminal(back)) back.focus({ preventScroll: true });
      else if (leaving) this.handBack(true);
      else if (!takesTextOutsideTerminals()) this.handBack();
    };
  }

  // An overlay is open: a terminal that still has the focus (under a menu that reads the
  // keys itself) takes none of them.
  claimed(): boolean {
    return this.claims.some(holdsKeys);
  }

  // Something other than the terminal in front has the keys: an open overlay, or a field
  // that takes text.
  busyElsewhere(): boolean {
    return this.claimed() || takesTextOutsideTerminals();
  }

  // The element is inside one of the terminal views.
  inTerminal(node: Node | null): boolean {
    if (!node) return false;
    for (const t of this.terminals.values()) if (t.owns(node)) return true;
    return false;
  }

  // The keys go to the terminal of `sessionId` now: it is the one in front and nothing
  // else has them, or the focus is inside it.
  keysGoTo(sessionId: string): boolean {
    const t = this.terminals.get(sessionId);
    if (!t) return false;
    const el = document.activeElement;
    if (el && el !== document.body && t.owns(el)) return true;
    return this.isFront(sessionId) && !this.busyElsewhere();
  }

  // Where the next key goes, for the tests: a claim's kind, "field", a session id or null.
  keysTarget(): string | null {
    if (this.holding) return "held";
    const top = this.claims.filter(holdsKeys).at(-1);
    if (top) return top.kind;
    if (takesTextOutsideTerminals()) return "field";
    const el = document.activeElement;
    for (const [id, t] of this.terminals) if (el && t.owns(el)) return id;
    return null;
  }

  // Keys typed from now until the session being created exists are kept for it.
  // Until its view registers (or the user goes to another terminal) they are still held.
  hold(): HeldKeys {
    if (this.holding) this.release(this.holding, true);
    const held: Held = { text: "", for: null };
    this.holding = held;
    return {
      deliver: (sessionId) => {
        if (this.holding !== held) return;
        held.for = sessionId;
        if (this.terminals.has(sessionId)) this.release(held);
      },
      fail: () => {
        if (this.holding === held) this.release(held, true);
      },
    };
  }

  // ---- inside

  private isFront(sessionId: string): boolean {
    return this.front === sessionId;
  }

  private frontTerminal(): KeyTerminal | undefined {
    return this.front === null ? undefined : this.terminals.get(this.front);
  }

  // `away`: the focus is in an overlay going away, which gives it up either way, even one
  // inside the terminal's view (its find bar, its menu): WebKit moves no focus off an
  // element taken out of the page, and sends no event for it either.
  private handBack(away = false) {
    const t = this.frontTerminal();
    const el = document.activeElement;
    if (!t) {
      if (away && el instanceof HTMLElement) el.blur();
      return;
    }
    if (!away && el && el !== document.body && t.owns(el)) return;
    t.focus();
  }

  // The focus moved (in or out): when it is on nothing that takes text and no overlay is
  // open, the terminal in front has the keys again.
  private focusMoved() {
    if (this.busyElsewhere()) return;
    const el = document.activeElement;
    if (el && el !== document.body && this.inTerminal(el)) {
      // A hidden view's input is not where keys go.
      const t = this.frontTerminal();
      if (!t || t.owns(el)) return;
    }
    this.handBack();
  }

  // The key that closed an overlay has done its work there: what its press would do
  // next (a key press event, text) must not reach the terminal that now has the focus.
  private swallowKeyInFlight() {
    const e = this.keyInFlight;
    if (e && e.eventPhase !== Event.NONE) e.preventDefault();
  }

  private holdKey(e: KeyboardEvent) {
    const held = this.holding;
    if (!held || this.busyElsewhere()) return;
    const text = heldText(e);
    if (text === null) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    if (held.text.length + text.length <= HELD_KEYS_MAX) held.text += text;
  }

  private release(held: Held, failed = false) {
    if (this.holding === held) this.holding = null;
    const t = failed || held.for === null ? this.frontTerminal() : this.terminals.get(held.for);
    if (held.text && t) t.input(held.text);
    held.text = "";
    if (!this.busyElsewhere()) this.handBack();
  }
}

// An overlay holds the keys while it is open; a find bar, which sits in its terminal's
// view, only while the focus is in it (a click elsewhere, another tab or pane, takes them).
function holdsKeys(c: Claim): boolean {
  return c.kind !== "find" || (!!c.el && c.el.contains(document.activeElement));
}

function takesTextOutsideTerminals(): boolean {
  const el = document.activeElement;
  if (el?.classList.contains("xterm-helper-textarea")) return false;
  return takesText(el) || !!el?.closest('[aria-modal="true"]');
}

// The page's one owner.
export const keys = new KeysOwner();

// An overlay holds the keys while `open`; closing it hands them back. The claim is made
// and released in the commit that shows or takes the overlay away, before it is painted.
export function useKeysClaim(open: boolean, ref: RefObject<HTMLElement | null> | null, kind: ClaimKind) {
  useLayoutEffect(() => {
    if (!open) return;
    return keys.claim(ref?.current ?? null, kind);
  }, [open, ref, kind]);
}

// The page's root puts the owner in charge for as long as it is shown.
export function useKeysOwner() {
  useLayoutEffect(() => keys.install(), []);
}
