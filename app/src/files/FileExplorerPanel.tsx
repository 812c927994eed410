// The "explorer" side panel: the session's file tree, following the
// terminal's working directory, with uploads, downloads and path copying.
import {
  ArrowUp,
  Camera,
  ChevronDown,
  ChevronRight,
  Download,
  Eye,
  EyeOff,
  File,
  FileCode,
  FileText,
  Folder,
  FolderOpen,
  Link2,
  Loader2,
  RefreshCw,
  Upload,
} from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { listDirectory, uploadData, type RemoteEntry } from "../lib/ipc";
import { useKeysClaim } from "../lib/keys";
import { onFileWritten } from "../lib/written";
import { useStore } from "../lib/store";
import { IconButton } from "../ui/primitives";
import { ExplorerStore, treeRows, type TreeRow } from "./explorer";
import { childPath, entryIcon, formatEntrySize, type EntryIcon } from "./format";

export interface FileExplorerPanelProps {
  sessionId: string | null;
  externalCwd: string | null;
  onDownload: (path?: string) => void;
  onOpenFile: (path: string) => void;
  // Opens the screenshot menu, until the menu bar offers it.
  onScreenshot?: () => void;
}

export interface UploadStatus {
  filename: string;
  status: "uploading" | "done" | "error";
  error?: string;
}

export const NAVIGATE_AFTER_UPLOAD_MS = 500;
export const CLEAR_UPLOADS_MS = 3000;

const ICONS: Record<EntryIcon, typeof File> = {
  link: Link2,
  "folder-open": FolderOpen,
  folder: Folder,
  code: FileCode,
  text: FileText,
  file: File,
};

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

async function copyText(text: string) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // a refused clipboard changes nothing
  }
}

export function FileExplorerPanel({ sessionId, externalCwd, onDownload, onOpenFile, onScreenshot }: FileExplorerPanelProps) {
  const [state] = useState(() => new ExplorerStore(listDirectory));
  const s = useStore(state);
  useEffect(() => state.setSession(sessionId), [state, sessionId]);
  useEffect(() => state.follow(externalCwd), [state, externalCwd]);
  useEffect(() => onFileWritten((session, path) => state.written(session, path)), [state]);

  const [menu, setMenu] = useState<{ x: number; y: number; path: string; isDir: boolean } | null>(null);
  const [uploads, setUploads] = useState<UploadStatus[]>([]);
  const [dragOver, setDragOver] = useState(false);
  const picker = useRef<HTMLInputElement>(null);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  useEffect(() => () => timers.current.forEach(clearTimeout), []);

  // Each batch replaces the lines of the one before; a batch still running or its
  // timers then leave the newer lines alone.
  const batch = useRef(0);
  const upload = async (files: File[]) => {
    if (!sessionId || files.length === 0) return;
    const dir = s.cwd;
    const mine = ++batch.current;
    const current = () => batch.current === mine;
    setUploads(files.map((f) => ({ filename: f.name, status: "uploading" })));
    for (let i = 0; i < files.length; i++) {
      const f = files[i];
      let next: UploadStatus;
      try {
        await uploadData(sessionId, new Uint8Array(await f.arrayBuffer()), f.name, dir);
        next = { filename: f.name, status: "done" };
      } catch (e) {
        next = { filename: f.name, status: "error", error: errorText(e) };
      }
      if (current()) setUploads((list) => list.map((u, j) => (j === i ? next : u)));
    }
    timers.current.push(setTimeout(() => state.navigate(dir), NAVIGATE_AFTER_UPLOAD_MS));
    timers.current.push(
      setTimeout(() => {
        if (current()) setUploads([]);
      }, CLEAR_UPLOADS_MS),
    );
  };

  const header = (
    <div className="flex h-9 shrink-0 items-center px-3 border-b border-b-[var(--border-soft)]">
      <span className="text-[12px] font-semibold tracking-wide text-[var(--text-secondary)]">
        파일 탐색기
      </span>
    </div>
  );

  if (!sessionId) {
    return (
      <div className="flex h-full flex-col" data-panel="explorer">
        {header}
        <div className="flex flex-1 flex-col items-center justify-center gap-3 text-[13px] text-[var(--text-tertiary)]">
          <FolderOpen size={32} strokeWidth={1.5} />
          <span>세션을 선택하세요</span>
        </div>
      </div>
    );
  }

  const rows = treeRows(s, childPath);
  let list;
  if (s.loading && s.entries.length === 0) {
    list = (
      <div className="flex flex-1 items-center justify-center text-[var(--text-tertiary)]">
        <Loader2 size={18} className="animate-spin" />
      </div>
    );
  } else if (s.error !== null) {
    list = (
      <div data-explorer-error className="flex flex-1 items-center justify-center px-4 text-center text-[12px] text-[var(--status-danger)]">
        {s.error}
      </div>
    );
  } else if (s.entries.length === 0) {
    list = (
      <div className="flex flex-1 items-center justify-center text-[12px] text-[var(--text-tertiary)]">
        빈 디렉토리
      </div>
    );
  } else {
    list = (
      <div role="tree" className="min-h-0 flex-1 overflow-y-auto py-1">
        {rows.map((r) => (
          <ExplorerTreeRow
            key={r.path}
            row={r}
            expanded={s.expanded.has(r.path)}
            loading={s.loadingDirs.has(r.path)}
            selected={s.selected === r.path}
            onClick={() => {
              state.setSelected(r.path);
              if (r.entry.is_dir) state.toggleDir(r.path);
            }}
            onDoubleClick={() => (r.entry.is_dir ? state.navigate(r.path) : onOpenFile(r.path))}
            onContextMenu={(x, y) => {
              state.setSelected(r.path);
              setMenu({ x, y, path: r.path, isDir: r.entry.is_dir });
            }}
          />
        ))}
      </div>
    );
  }

  return (
    <div className="flex h-full flex-col" data-panel="explorer">
      {header}
      <div className="flex h-9 shrink-0 items-center gap-1 px-2 border-b border-b-[var(--border-soft)]">
        <IconButton title="상위 디렉토리" onClick={() => state.goUp()}>
          <ArrowUp size={14} />
        </IconButton>
        <div
          data-explorer-cwd
          title={s.cwd}
          className="min-w-0 flex-1 truncate rounded-md px-2 py-1 font-mono text-[11px] bg-[var(--bg-surface-subtle)] text-[var(--text-secondary)]"
        >
          {s.cwd}
        </div>
        {s.showHidden ? (
          <IconButton title="숨김 파일 숨기기" onClick={() => state.toggleHidden()} style={{ color: "var(--brand-primary)" }}>
            <Eye size={14} />
          </IconButton>
        ) : (
          <IconButton title="숨김 파일 표시" onClick={() => state.toggleHidden()}>
            <EyeOff size={14} />
          </IconButton>
        )}
        <IconButton title="새로고침" onClick={() => state.refresh()}>
          <RefreshCw size={14} className={s.loading ? "animate-spin" : ""} />
        </IconButton>
      </div>
      {list}
      <div className="flex shrink-0 gap-1.5 p-2 border-t border-t-[var(--border-soft)]">
        <input
          ref={picker}
          type="file"
          multiple
          hidden
          data-upload-input
          onChange={(e) => {
            const files = Array.from(e.currentTarget.files ?? []);
            // Reset, so the same file can be chosen again.
            e.currentTarget.value = "";
            void upload(files);
          }}
        />
        <button
          type="button"
          data-upload
          onClick={() => picker.current?.click()}
          onDragOver={(e) => {
            if (!e.dataTransfer.types.includes("Files")) return;
            e.preventDefault();
            setDragOver(true);
          }}
          onDragLeave={() => setDragOver(false)}
          onDrop={(e) => {
            e.preventDefault();
            setDragOver(false);
            void upload(Array.from(e.dataTransfer.files));
          }}
          className="flex h-8 flex-1 cursor-pointer items-center justify-center gap-1.5 rounded-md text-[12px] font-medium transition-colors duration-150 hover:bg-[var(--bg-surface-elevated)]"
          style={
            dragOver
              ? { color: "var(--brand-accent)", border: "1px dashed var(--brand-accent)", background: "rgba(0, 196, 180, 0.15)" }
              : { color: "var(--text-secondary)", border: "1px solid var(--border-default)" }
          }
        >
          <Upload size={14} />
          업로드
        </button>
        <button
          type="button"
          data-download
          disabled={s.selected === null}
          onClick={() => s.selected !== null && onDownload(s.selected)}
          className="flex h-8 flex-1 cursor-pointer items-center justify-center gap-1.5 rounded-md text-[12px] font-medium transition-colors duration-150 hover:bg-[var(--bg-surface-elevated)] disabled:cursor-not-allowed disabled:opacity-40 text-[var(--brand-accent)] border border-[var(--border-default)]"
          // The accent reads on the dark theme's panel; the light one takes its readable pair.
          data-light-text="allowed"
        >
          <Download size={14} />
          다운로드
        </button>
        {onScreenshot && (
          <button
            type="button"
            title="스크린샷"
            aria-label="스크린샷"
            onClick={onScreenshot}
            className="flex h-8 w-8 shrink-0 cursor-pointer items-center justify-center rounded-md transition-colors duration-150 hover:bg-[var(--bg-surface-elevated)] text-[var(--text-secondary)] border border-[var(--border-default)]"
          >
            <Camera size={14} />
          </button>
        )}
      </div>
      {uploads.length > 0 && (
        <div className="flex shrink-0 flex-col gap-1 px-3 pb-2 text-[12px]" data-upload-status>
          {uploads.map((u, i) => (
            <div
              key={i}
              data-upload-line={u.status}
              className="flex min-w-0 items-center gap-1.5"
              style={{ color: u.status === "error" ? "var(--status-danger)" : "var(--text-secondary)" }}
            >
              {u.status === "uploading" && <Loader2 size={12} className="shrink-0 animate-spin" />}
              {u.status === "done" && <span className="text-[var(--status-success)]">✓</span>}
              {u.status === "error" && <span className="text-[var(--status-danger)]">✗</span>}
              <span className="min-w-0 truncate">
                {u.filename}
                {u.status === "error" ? ` — ${u.error ?? ""}` : ""}
              </span>
            </div>
          ))}
        </div>
      )}
      {menu && (
        <ExplorerContextMenu
          {...menu}
          onClose={() => setMenu(null)}
          onOpenDir={(p) => state.navigate(p)}
          onOpenFile={onOpenFile}
          onDownload={(p) => onDownload(p)}
        />
      )}
    </div>
  );
}

function ExplorerTreeRow(p: {
  row: TreeRow;
  expanded: boolean;
  loading: boolean;
  selected: boolean;
  onClick: () => void;
  onDoubleClick: () => void;
  onContextMenu: (x: number, y: number) => void;
}) {
  const e: RemoteEntry = p.row.entry;
  const Icon = ICONS[entryIcon(e, p.expanded)];
  const tip = e.is_symlink && e.symlink_target ? `${e.name} → ${e.symlink_target}` : e.name;
  const iconColour = p.selected ? "var(--action-primary-fg)" : e.is_dir ? "var(--brand-accent)" : "var(--text-tertiary)";
  return (
    <div
      role="treeitem"
      aria-selected={p.selected}
      data-entry={p.row.path}
      title={tip}
      onClick={p.onClick}
      onDoubleClick={p.onDoubleClick}
      onContextMenu={(ev) => {
        ev.preventDefault();
        p.onContextMenu(ev.clientX, ev.clientY);
      }}
      className={
        "mx-1 flex h-[26px] cursor-pointer items-center gap-1.5 rounded-[5px] pr-2 text-[13px] select-none " +
        (p.selected ? "" : "hover:bg-[var(--bg-surface-elevated)]")
      }
      style={{
        paddingLeft: p.row.depth * 12 + 8,
        ...(p.selected ? { background: "var(--brand-primary)", color: "var(--action-primary-fg)" } : { color: "var(--text-primary)" }),
      }}
    >
      <span className="flex w-3.5 shrink-0 justify-center" style={{ color: p.selected ? "var(--action-primary-fg)" : "var(--text-tertiary)" }}>
        {e.is_dir &&
          (p.loading ? <Loader2 size={12} className="animate-spin" /> : p.expanded ? <ChevronDown size={12} /> : <ChevronRight size={12} />)}
      </span>
      <Icon size={14} className="shrink-0" style={{ color: iconColour }} />
      <span className="min-w-0 flex-1 truncate">{e.name}</span>
      {!e.is_dir && (
        <span data-entry-size className="shrink-0 font-mono text-[10.5px] tabular-nums" style={{ color: p.selected ? "var(--action-primary-fg)" : "var(--text-tertiary)" }}>
          {formatEntrySize(e.size)}
        </span>
      )}
    </div>
  );
}

export function ExplorerContextMenu(p: {
  x: number;
  y: number;
  path: string;
  isDir: boolean;
  onClose: () => void;
  onOpenDir: (path: string) => void;
  onOpenFile: (path: string) => void;
  onDownload: (path: string) => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useKeysClaim(true, ref, "menu");
  const { onClose } = p;
  useEffect(() => {
    const down = (e: MouseEvent) => {
      if (!ref.current?.contains(e.target as Node)) onClose();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("mousedown", down, true);
    window.addEventListener("keydown", key, true);
    return () => {
      window.removeEventListener("mousedown", down, true);
      window.removeEventListener("keydown", key, true);
    };
  }, [onClose]);
  const item = (label: string, run: () => void) => (
    <button
      type="button"
      role="menuitem"
      onClick={() => {
        onClose();
        run();
      }}
      className="flex h-7 w-full cursor-pointer items-center rounded-[4px] px-2.5 text-left text-[13px] hover:bg-[var(--bg-menu-item-hover)]"
    >
      {label}
    </button>
  );
  const copy = item("경로 복사", () => void copyText(p.path));
  return (
    <div
      ref={ref}
      role="menu"
      data-explorer-menu
      className="fixed z-50 min-w-[168px] p-1 bg-[var(--bg-menu)] border border-[var(--border-menu)] text-[var(--text-primary)]"
      style={{
        left: p.x,
        top: p.y,
        borderRadius: "var(--radius-md)",
        boxShadow: "var(--shadow-lg)",
      }}
    >
      {p.isDir ? (
        <>
          {item("열기", () => p.onOpenDir(p.path))}
          {copy}
        </>
      ) : (
        <>
          {item("뷰어에서 열기", () => p.onOpenFile(p.path))}
          {item("다운로드", () => p.onDownload(p.path))}
          <div className="my-1 h-px bg-[var(--border-soft)]" />
          {copy}
        </>
      )}
    </div>
  );
}
