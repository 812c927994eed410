// The explorer's state: the listing of `cwd` (only the answer for the
// session and directory still shown is applied), lazily listed children and
// the hidden filter.
import type { DirectoryListing, RemoteEntry } from "../lib/ipc";
import { parentPath } from "./format";

export type Lister = (sessionId: string, path: string) => Promise<DirectoryListing>;

export interface ExplorerSnapshot {
  sessionId: string | null;
  cwd: string;
  entries: RemoteEntry[];
  expanded: ReadonlySet<string>;
  selected: string | null;
  loading: boolean;
  loadingDirs: ReadonlySet<string>;
  error: string | null;
  childEntries: ReadonlyMap<string, RemoteEntry[]>;
  showHidden: boolean;
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export class ExplorerState {
  private s: ExplorerSnapshot;
  private listeners = new Set<() => void>();
  // Bumped by every listing of `cwd`; an answer with an older number is dropped.
  private request = 0;
  // Bumped by navigation and refresh: child answers from before are dropped.
  private generation = 0;
  private followed: string | null = null;

  constructor(
    private readonly list: Lister,
    sessionId: string | null = null,
  ) {
    this.s = {
      sessionId,
      cwd: "~",
      entries: [],
      expanded: new Set(),
      selected: null,
      loading: false,
      loadingDirs: new Set(),
      error: null,
      childEntries: new Map(),
      showHidden: false,
    };
    if (sessionId) this.load(false);
  }

  subscribe = (l: () => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };
  getSnapshot = () => this.s;

  private set(patch: Partial<ExplorerSnapshot>) {
    this.s = { ...this.s, ...patch };
    for (const l of [...this.listeners]) l();
  }

  setSession(sessionId: string | null) {
    if (sessionId === this.s.sessionId) return;
    this.generation++;
    this.followed = null;
    this.set({
      sessionId,
      cwd: "~",
      entries: [],
      expanded: new Set(),
      selected: null,
      childEntries: new Map(),
      error: null,
      loadingDirs: new Set(),
      loading: false,
    });
    if (sessionId) this.load(false);
    else this.request++;
  }

  // Lists `cwd`; `keepEntries` is the refresh's rule (a failure keeps them).
  private load(keepEntries: boolean) {
    const { sessionId, cwd } = this.s;
    if (!sessionId) return;
    const n = ++this.request;
    this.set({ loading: true, error: null });
    this.list(sessionId, cwd).then(
      (answer) => {
        if (n !== this.request) return;
        const resolved = answer.resolved_path;
        this.set({ entries: answer.entries ?? [], loading: false });
        if (resolved && resolved !== cwd) this.navigate(resolved, false);
      },
      (e) => {
        if (n !== this.request) return;
        this.set({ error: errorText(e), loading: false, ...(keepEntries ? {} : { entries: [] }) });
      },
    );
  }

  navigate(path: string, clear = true) {
    this.generation++;
    this.set({
      cwd: path,
      ...(clear ? { expanded: new Set<string>(), childEntries: new Map(), selected: null, loadingDirs: new Set<string>() } : {}),
    });
    this.load(false);
  }

  goUp() {
    const up = parentPath(this.s.cwd);
    if (up !== null) this.navigate(up);
  }

  toggleDir(path: string) {
    const expanded = new Set(this.s.expanded);
    if (expanded.delete(path)) {
      this.set({ expanded });
      return;
    }
    expanded.add(path);
    this.set({ expanded });
    const sessionId = this.s.sessionId;
    if (!sessionId || this.s.childEntries.has(path) || this.s.loadingDirs.has(path)) return;
    const gen = this.generation;
    this.set({ loadingDirs: new Set([...this.s.loadingDirs, path]) });
    const done = (entries: RemoteEntry[] | null) => {
      if (gen !== this.generation) return;
      const loadingDirs = new Set(this.s.loadingDirs);
      loadingDirs.delete(path);
      const childEntries = entries ? new Map(this.s.childEntries).set(path, entries) : this.s.childEntries;
      this.set({ loadingDirs, childEntries });
    };
    this.list(sessionId, path).then(
      (answer) => done(answer.entries ?? []),
      () => done(null),
    );
  }

  toggleHidden() {
    this.set({ showHidden: !this.s.showHidden });
  }

  setSelected(path: string | null) {
    this.set({ selected: path });
  }

  refresh() {
    this.generation++;
    this.set({ childEntries: new Map(), expanded: new Set(), loadingDirs: new Set() });
    this.load(true);
  }

  // The terminal's working directory, as OSC 7 reports it.
  follow(externalCwd: string | null | undefined) {
    if (!externalCwd || externalCwd === this.followed || externalCwd === this.s.cwd) return;
    this.followed = externalCwd;
    this.navigate(externalCwd);
  }
}

export interface TreeRow {
  entry: RemoteEntry;
  path: string;
  depth: number;
}

// The shown rows: `cwd`'s entries, then the children of each expanded
// directory below it; names beginning with "." only with `showHidden`.
export function treeRows(s: ExplorerSnapshot, childPath: (dir: string, name: string) => string): TreeRow[] {
  const rows: TreeRow[] = [];
  const walk = (entries: RemoteEntry[], dir: string, depth: number) => {
    for (const entry of entries) {
      if (!s.showHidden && entry.name.startsWith(".")) continue;
      const path = childPath(dir, entry.name);
      rows.push({ entry, path, depth });
      if (entry.is_dir && s.expanded.has(path)) walk(s.childEntries.get(path) ?? [], path, depth + 1);
    }
  };
  walk(s.entries, s.cwd, 0);
  return rows;
}
