// The explorer's state: the listing of `cwd` (only the answer for the
// session and directory still shown is applied), lazily listed children and
// the hidden filter.
import type { DirectoryListing, RemoteEntry } from "../lib/ipc";
import { Store, merged } from "../lib/store";
import { parentPath } from "./format";

export type Lister = (sessionId: string, path: string) => Promise<DirectoryListing>;

export interface ExplorerState {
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

export class ExplorerStore extends Store<ExplorerState> {
  // Bumped by every listing of `cwd`; an answer with an older number is dropped.
  private request = 0;
  // Bumped by navigation and refresh: child answers from before are dropped.
  private generation = 0;
  private followed: string | null = null;

  constructor(
    private readonly list: Lister,
    sessionId: string | null = null,
  ) {
    super({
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
    });
    if (sessionId) this.load(false);
  }

  private patch(p: Partial<ExplorerState>) {
    this.set(merged(this.get(), p));
  }

  setSession(sessionId: string | null) {
    if (sessionId === this.get().sessionId) return;
    this.generation++;
    this.followed = null;
    this.patch({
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
    const { sessionId, cwd } = this.get();
    if (!sessionId) return;
    const n = ++this.request;
    this.patch({ loading: true, error: null });
    this.list(sessionId, cwd).then(
      (answer) => {
        if (n !== this.request) return;
        const resolved = answer.resolved_path;
        this.patch({ entries: answer.entries ?? [], loading: false });
        if (resolved && resolved !== cwd) this.navigate(resolved, false);
      },
      (e) => {
        if (n !== this.request) return;
        this.patch({ error: errorText(e), loading: false, ...(keepEntries ? {} : { entries: [] }) });
      },
    );
  }

  navigate(path: string, clear = true) {
    this.generation++;
    this.patch({
      cwd: path,
      ...(clear ? { expanded: new Set<string>(), childEntries: new Map(), selected: null, loadingDirs: new Set<string>() } : {}),
    });
    this.load(false);
  }

  goUp() {
    const up = parentPath(this.get().cwd);
    if (up !== null) this.navigate(up);
  }

  toggleDir(path: string) {
    const expanded = new Set(this.get().expanded);
    if (expanded.delete(path)) {
      this.patch({ expanded });
      return;
    }
    expanded.add(path);
    this.patch({ expanded });
    if (this.get().childEntries.has(path)) return;
    this.listChildren(path);
  }

  // Lists an expanded directory's children; an answer from before a navigation or
  // refresh is dropped, a failure leaves the directory without children.
  private listChildren(path: string) {
    const sessionId = this.get().sessionId;
    if (!sessionId || this.get().loadingDirs.has(path)) return;
    const gen = this.generation;
    this.patch({ loadingDirs: new Set([...this.get().loadingDirs, path]) });
    const done = (entries: RemoteEntry[] | null) => {
      if (gen !== this.generation) return;
      const loadingDirs = new Set(this.get().loadingDirs);
      loadingDirs.delete(path);
      const childEntries = entries ? new Map(this.get().childEntries).set(path, entries) : this.get().childEntries;
      this.patch({ loadingDirs, childEntries });
    };
    this.list(sessionId, path).then(
      (answer) => done(answer.entries ?? []),
      () => done(null),
    );
  }

  toggleHidden() {
    this.patch({ showHidden: !this.get().showHidden });
  }

  setSelected(path: string | null) {
    this.patch({ selected: path });
  }

  refresh() {
    this.generation++;
    this.patch({ childEntries: new Map(), expanded: new Set(), loadingDirs: new Set() });
    this.load(true);
  }

  // A file of the session written from this page: the listing that shows it is asked
  // again, so the tree shows its size on the host; nothing else in the tree changes.
  written(sessionId: string, path: string) {
    const s = this.get();
    if (sessionId !== s.sessionId) return;
    const dir = parentPath(path);
    if (dir === s.cwd) this.load(true);
    else if (dir !== null && s.childEntries.has(dir)) this.listChildren(dir);
  }

  // The terminal's working directory, as OSC 7 reports it.
  follow(externalCwd: string | null | undefined) {
    if (!externalCwd || externalCwd === this.followed || externalCwd === this.get().cwd) return;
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
export function treeRows(s: ExplorerState, childPath: (dir: string, name: string) => string): TreeRow[] {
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
