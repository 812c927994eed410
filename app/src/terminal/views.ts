// What the page's terminal views report of their sessions: each one's size, the
// size reported last, the directory its prompt is in, and a way to take its screen.
import type { SessionInfo } from "../lib/ipc";
import { Store } from "../lib/store";
import type { SerializeHolder, TerminalSize } from "./TerminalView";

const sameSize = (a: TerminalSize | null | undefined, b: TerminalSize) => !!a && a.cols === b.cols && a.rows === b.rows;

// The sessions whose views are kept: a closed one's size and screen holder go.
export interface ListedSessions {
  get(): { readonly sessions: SessionInfo[] };
  subscribe(listener: () => void): () => void;
}

export interface TerminalViewsState {
  sizes: Readonly<Record<string, TerminalSize>>;
  lastSize: TerminalSize | null;
  cwds: Readonly<Record<string, string>>;
}

export class TerminalViewsStore extends Store<TerminalViewsState> {
  private readonly serializers = new Map<string, SerializeHolder>();
  private unsubscribe: (() => void) | null = null;
  private pruned: SessionInfo[] | null = null;

  constructor(private readonly sessions: ListedSessions) {
    super({ sizes: {}, lastSize: null, cwds: {} });
  }

  start() {
    this.unsubscribe?.();
    this.unsubscribe = this.sessions.subscribe(() => this.prune());
    this.prune();
  }

  stop() {
    this.unsubscribe?.();
    this.unsubscribe = null;
  }

  // A closed session's size and screen holder go with it.
  private prune() {
    const { sessions } = this.sessions.get();
    if (sessions === this.pruned) return;
    this.pruned = sessions;
    const listed = new Set(sessions.map((s) => s.id));
    for (const id of [...this.serializers.keys()]) if (!listed.has(id)) this.serializers.delete(id);
    const { sizes } = this.get();
    if (Object.keys(sizes).every((id) => listed.has(id))) return;
    this.set({ ...this.get(), sizes: Object.fromEntries(Object.entries(sizes).filter(([id]) => listed.has(id))) });
  }

  holder(sessionId: string): SerializeHolder {
    let h = this.serializers.get(sessionId);
    if (!h) this.serializers.set(sessionId, (h = { current: null }));
    return h;
  }

  // The session's screen as its view serializes it, if it shows one.
  screen(sessionId: string): string | undefined {
    return this.serializers.get(sessionId)?.current?.() ?? undefined;
  }

  // The same size reported again (the view checks it at start, when shown, on a click)
  // changes nothing, so the page around the views is not rendered again for it.
  resized(sessionId: string, size: TerminalSize) {
    const s = this.get();
    if (sameSize(s.sizes[sessionId], size) && sameSize(s.lastSize, size)) return;
    this.set({ ...s, sizes: { ...s.sizes, [sessionId]: size }, lastSize: size });
  }

  cwdChanged(sessionId: string, dir: string) {
    const s = this.get();
    if (s.cwds[sessionId] !== dir) this.set({ ...s, cwds: { ...s.cwds, [sessionId]: dir } });
  }
}
