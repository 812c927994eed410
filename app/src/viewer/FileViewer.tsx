// A file-viewer tab: reads the file once, then shows the view for its type
// (text, Markdown and SVG editors, image and PDF viewers).
import {
  AlertCircle,
  Columns2,
  Download,
  Eye,
  FileX,
  Loader2,
  Maximize,
  Pencil,
  Save,
  WrapText,
  ZoomIn,
  ZoomOut,
} from "lucide-react";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { openInBrowser } from "../lib/ipc";
import { useStore } from "../lib/store";
import { renderMarkdown } from "../markdown/render";
import { takeKeysFirst } from "../palette/useShortcuts";
import type { FileType } from "../tabs/model";
import { DocumentStore } from "./document";

export const LOADING_TEXT = "파일 로드 중...";
export const TOO_LARGE_MARK = "너무 큽니다";
export const BINARY_TEXT = "바이너리 파일은 뷰어를 지원하지 않습니다";

export interface FileViewerProps {
  sessionId: string;
  remotePath: string;
  fileType: FileType;
  active: boolean;
  onDirtyChange: (dirty: boolean) => void;
  onDownload: (path: string) => void;
}

const baseName = (p: string) => p.slice(p.lastIndexOf("/") + 1);

export function FileViewer(p: FileViewerProps) {
  const [doc] = useState(() => new DocumentStore(p.sessionId, p.remotePath));
  const s = useStore(doc);
  useEffect(() => {
    doc.setTarget(p.sessionId, p.remotePath);
    void doc.reload();
  }, [doc, p.sessionId, p.remotePath]);

  const onDirty = useRef(p.onDirtyChange);
  onDirty.current = p.onDirtyChange;
  useEffect(() => onDirty.current(s.dirty), [s.dirty]);

  // Ctrl/Cmd+S in the visible viewer, before any other handler.
  const dirty = useRef(s.dirty);
  dirty.current = s.dirty;
  useEffect(() => {
    if (!p.active) return;
    // Ahead of the window's shortcuts (Ctrl+Shift+S among them), which take the key away.
    return takeKeysFirst((e) => {
      if (e.code !== "KeyS" || !(e.ctrlKey || e.metaKey)) return false;
      if (dirty.current) doc.save().catch((err) => console.error("Save failed:", err));
      return true;
    });
  }, [p.active, doc]);

  const download = (
    <button
      type="button"
      onClick={() => p.onDownload(p.remotePath)}
      className="mt-1 inline-flex h-8 cursor-pointer items-center gap-1.5 rounded-md px-3 text-[13px] font-medium hover:brightness-110 bg-[var(--brand-accent)] text-[var(--action-accent-fg)]"
    >
      <Download size={14} />
      다운로드
    </button>
  );

  let body: ReactNode;
  if (s.loading) {
    body = (
      <Centered>
        <Loader2 size={22} className="animate-spin text-[var(--brand-accent)]" />
        <span className="text-[var(--text-secondary)]">{LOADING_TEXT}</span>
      </Centered>
    );
  } else if (s.error !== null && s.error.includes(TOO_LARGE_MARK)) {
    body = (
      <Centered>
        <AlertCircle size={28} className="text-[var(--text-tertiary)]" />
        <span data-viewer-message className="text-[var(--text-tertiary)]">{s.error}</span>
        {download}
      </Centered>
    );
  } else if (s.error !== null) {
    body = (
      <Centered>
        <AlertCircle size={28} className="text-[var(--status-danger)]" />
        <span data-viewer-message className="text-[var(--status-danger)]">{s.error}</span>
        <button
          type="button"
          onClick={() => void doc.reload()}
          className="mt-1 h-8 cursor-pointer rounded-md px-3 text-[13px] font-medium hover:bg-[var(--bg-surface-elevated)] border border-[var(--border-default)] text-[var(--text-primary)]"
        >
          다시 시도
        </button>
      </Centered>
    );
  } else if (
    p.fileType === "binary" ||
    !s.content ||
    ((p.fileType === "text" || p.fileType === "markdown" || p.fileType === "svg") && !s.content.is_text)
  ) {
    body = (
      <Centered>
        <FileX size={28} className="text-[var(--text-tertiary)]" />
        <span data-viewer-message className="text-[var(--text-secondary)]">{BINARY_TEXT}</span>
        {download}
      </Centered>
    );
  } else {
    const edit = { textContent: s.textContent, onChange: (t: string) => doc.updateText(t), onSave: () => doc.save(), dirty: s.dirty };
    switch (p.fileType) {
      case "text":
        body = <TextFileEditor {...edit} remotePath={p.remotePath} />;
        break;
      case "markdown":
        body = <MarkdownFileEditor {...edit} />;
        break;
      case "svg":
        body = <SvgFileEditor {...edit} />;
        break;
      case "image":
        body = <ImageFileViewer data={s.content.data} mimeType={s.content.mime_type} remotePath={p.remotePath} />;
        break;
      case "pdf":
        body = <PdfFileViewer data={s.content.data} />;
        break;
    }
  }
  return (
    <div className="absolute inset-0 flex flex-col bg-[var(--bg-terminal)] text-[var(--text-primary)]" data-viewer={p.remotePath}>
      {body}
    </div>
  );
}

function Centered({ children }: { children: ReactNode }) {
  return <div className="flex flex-1 flex-col items-center justify-center gap-2.5 px-6 text-center text-[13px]">{children}</div>;
}

function ToolRow({ children }: { children: ReactNode }) {
  return (
    <div className="flex h-9 shrink-0 items-center gap-1 px-2 bg-[var(--bg-surface-subtle)] border-b border-b-[var(--border-soft)]">
      {children}
    </div>
  );
}

function ToolButton({ on, title, onClick, children }: { on?: boolean; title?: string; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      title={title}
      aria-label={title}
      aria-pressed={on}
      onClick={onClick}
      className="inline-flex h-7 cursor-pointer items-center gap-1.5 rounded-md px-2 text-[12px] hover:bg-[var(--bg-surface-elevated)]"
      style={on ? { background: "var(--bg-surface-elevated)", color: "var(--text-primary)" } : { color: "var(--text-secondary)" }}
    >
      {children}
    </button>
  );
}

interface EditorProps {
  textContent: string;
  onChange: (text: string) => void;
  onSave: () => Promise<void>;
  dirty: boolean;
}

function SaveButton({ dirty, onSave, withTitle }: { dirty: boolean; onSave: () => Promise<void>; withTitle: boolean }) {
  const [saving, setSaving] = useState(false);
  return (
    <button
      type="button"
      data-save
      title={withTitle ? "저장 (Ctrl+S)" : undefined}
      disabled={!dirty || saving}
      onClick={() => {
        setSaving(true);
        onSave()
          .catch(() => {})
          .finally(() => setSaving(false));
      }}
      className="ml-auto inline-flex h-7 cursor-pointer items-center gap-1.5 rounded-md px-2.5 text-[12px] font-medium disabled:cursor-default"
      style={dirty ? { background: "var(--brand-accent)", color: "var(--action-accent-fg)" } : { color: "var(--text-tertiary)" }}
    >
      <Save size={13} />
      {saving ? "저장 중..." : "저장"}
    </button>
  );
}

const areaClass = "min-h-0 w-full flex-1 resize-none border-0 bg-transparent p-3 font-mono text-[12.5px] leading-[1.55] outline-none";

function EditArea({ value, onChange, wrap, tabInsertsSpaces }: { value: string; onChange: (t: string) => void; wrap: boolean; tabInsertsSpaces?: boolean }) {
  return (
    <textarea
      data-editor
      className={areaClass}
      spellCheck={false}
      value={value}
      wrap={wrap ? "soft" : "off"}
      style={{
        tabSize: 2,
        color: "var(--text-primary)",
        whiteSpace: wrap ? "pre-wrap" : "pre",
        overflowWrap: wrap ? "anywhere" : "normal",
        overflowX: wrap ? "hidden" : "auto",
        fontFamily: "var(--font-code)",
      }}
      onChange={(e) => onChange(e.target.value)}
      onKeyDown={(e) => {
        if (!tabInsertsSpaces || e.key !== "Tab" || e.ctrlKey || e.altKey || e.metaKey) return;
        e.preventDefault();
        const el = e.currentTarget;
        const { selectionStart: a, selectionEnd: b } = el;
        const next = el.value.slice(0, a) + "  " + el.value.slice(b);
        onChange(next);
        requestAnimationFrame(() => el.setSelectionRange(a + 2, a + 2));
      }}
    />
  );
}

export function extensionLabel(path: string): string {
  const dot = path.lastIndexOf(".");
  const ext = dot < 0 ? "" : path.slice(dot + 1);
  return ext === "" ? "TEXT" : ext.toUpperCase();
}

function TextFileEditor(p: EditorProps & { remotePath: string }) {
  const [wrap, setWrap] = useState(true);
  return (
    <>
      <ToolRow>
        <span className="px-1.5 font-mono text-[11px] font-semibold tracking-wide text-[var(--text-tertiary)]">
          {extensionLabel(p.remotePath)}
        </span>
        <ToolButton on={wrap} title="줄 바꿈 토글" onClick={() => setWrap((w) => !w)}>
          <WrapText size={14} />
        </ToolButton>
        <SaveButton dirty={p.dirty} onSave={p.onSave} withTitle />
      </ToolRow>
      <EditArea value={p.textContent} onChange={p.onChange} wrap={wrap} tabInsertsSpaces />
    </>
  );
}

type Mode = "edit" | "preview" | "split";

function SplitEditor(p: EditorProps & { editLabel: string; wrap: boolean; preview: ReactNode }) {
  const [mode, setMode] = useState<Mode>("split");
  return (
    <>
      <ToolRow>
        <ToolButton on={mode === "edit"} onClick={() => setMode("edit")}>
          <Pencil size={13} />
          {p.editLabel}
        </ToolButton>
        <ToolButton on={mode === "preview"} onClick={() => setMode("preview")}>
          <Eye size={13} />
          미리보기
        </ToolButton>
        <ToolButton on={mode === "split"} onClick={() => setMode("split")}>
          <Columns2 size={13} />
          분할
        </ToolButton>
        <SaveButton dirty={p.dirty} onSave={p.onSave} withTitle={false} />
      </ToolRow>
      <div className="flex min-h-0 flex-1">
        {mode !== "preview" && (
          <div className="flex min-w-0 flex-1 flex-col" style={mode === "split" ? { borderRight: "1px solid var(--border-default)" } : undefined}>
            <EditArea value={p.textContent} onChange={p.onChange} wrap={p.wrap} />
          </div>
        )}
        {mode !== "edit" && <div className="relative min-w-0 flex-1 overflow-auto">{p.preview}</div>}
      </div>
    </>
  );
}

// Links never navigate the window: a web address goes to the system's browser.
function openLink(e: React.MouseEvent) {
  const a = (e.target as Element).closest?.("a");
  if (!a) return;
  e.preventDefault();
  const href = a.getAttribute("href") ?? "#";
  if (href.startsWith("#")) return;
  openInBrowser(href).catch((err) => console.error("Browser open failed:", err));
}

function MarkdownFileEditor(p: EditorProps) {
  const html = useMemo(() => renderMarkdown(p.textContent), [p.textContent]);
  const preview = (
    <div
      data-markdown-preview
      className="qv-markdown p-[16px] text-[length:var(--font-size-body-md)] text-[var(--text-primary)]"
      onClick={openLink}
      onAuxClick={openLink}
      dangerouslySetInnerHTML={{ __html: html }}
    />
  );
  return <SplitEditor {...p} editLabel="편집" wrap preview={preview} />;
}

const checkerboard = {
  backgroundColor: "var(--bg-terminal)",
  backgroundImage:
    "linear-gradient(45deg, var(--bg-surface-subtle) 25%, transparent 25%), linear-gradient(-45deg, var(--bg-surface-subtle) 25%, transparent 25%), " +
    "linear-gradient(45deg, transparent 75%, var(--bg-surface-subtle) 75%), linear-gradient(-45deg, transparent 75%, var(--bg-surface-subtle) 75%)",
  backgroundSize: "32px 32px",
  backgroundPosition: "0 0, 0 16px, 16px -16px, -16px 0",
} as const;

// An object URL for the bytes, revoked when they change or the view goes.
function useBlobUrl(parts: BlobPart | null, type: string): string | null {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    if (parts === null) return;
    const u = URL.createObjectURL(new Blob([parts], { type }));
    setUrl(u);
    return () => URL.revokeObjectURL(u);
  }, [parts, type]);
  return url;
}

function SvgFileEditor(p: EditorProps) {
  const url = useBlobUrl(p.textContent, "image/svg+xml");
  const preview = (
    <div className="absolute inset-0 flex items-center justify-center p-4" style={checkerboard}>
      {url && <img data-svg-preview src={url} alt="SVG preview" className="max-h-full max-w-full object-contain" draggable={false} />}
    </div>
  );
  return <SplitEditor {...p} editLabel="소스" wrap={false} preview={preview} />;
}

const sizeLabel = (bytes: number) => `(${(bytes / 1024).toFixed(1)} KB)`;

export const ZOOM_STEP = 1.25;
export const ZOOM_MIN = 0.1;
export const ZOOM_MAX = 5;
const clampZoom = (z: number) => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, z));
export const zoomLabel = (zoom: number, fit: boolean) => (fit ? "Fit" : `${Math.round(zoom * 100)}%`);

function ImageFileViewer({ data, mimeType, remotePath }: { data: number[]; mimeType: string; remotePath: string }) {
  const bytes = useMemo(() => Uint8Array.from(data), [data]);
  const url = useBlobUrl(bytes, mimeType || "image/png");
  const [zoom, setZoom] = useState(1);
  const [fit, setFit] = useState(true);
  const area = useRef<HTMLDivElement>(null);
  const [areaSize, setAreaSize] = useState({ w: 0, h: 0 });
  useEffect(() => {
    const el = area.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setAreaSize({ w: el.clientWidth, h: el.clientHeight }));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  // Ctrl/Cmd + wheel zooms without scrolling the page (a passive listener could not stop it).
  useEffect(() => {
    const el = area.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      if (!(e.ctrlKey || e.metaKey)) return;
      e.preventDefault();
      setZoom((z) => clampZoom(z * (e.deltaY > 0 ? 0.9 : 1.1)));
      setFit(false);
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, []);
  return (
    <>
      <ToolRow>
        <span className="truncate px-1.5 text-[12px] font-medium">{baseName(remotePath)}</span>
        <span className="text-[11px] tabular-nums text-[var(--text-tertiary)]">
          {sizeLabel(data.length)}
        </span>
        <div className="ml-auto flex items-center gap-0.5">
          <ToolButton
            title="축소"
            onClick={() => {
              setZoom((z) => clampZoom(z / ZOOM_STEP));
              setFit(false);
            }}
          >
            <ZoomOut size={14} />
          </ToolButton>
          <span data-zoom className="w-12 text-center font-mono text-[11px] tabular-nums text-[var(--text-secondary)]">
            {zoomLabel(zoom, fit)}
          </span>
          <ToolButton
            title="확대"
            onClick={() => {
              setZoom((z) => clampZoom(z * ZOOM_STEP));
              setFit(false);
            }}
          >
            <ZoomIn size={14} />
          </ToolButton>
          <ToolButton
            title="화면에 맞추기"
            onClick={() => {
              setZoom(1);
              setFit(true);
            }}
          >
            <Maximize size={14} />
          </ToolButton>
        </div>
      </ToolRow>
      <div ref={area} className="relative min-h-0 flex-1 overflow-auto" style={checkerboard}>
        <div className="flex min-h-full min-w-full items-center justify-center">
          {url && (
            <img
              data-image
              src={url}
              alt={baseName(remotePath)}
              draggable={false}
              style={{
                ...(fit ? { maxWidth: areaSize.w, maxHeight: areaSize.h } : { width: zoom * areaSize.w, maxWidth: "none" }),
                imageRendering: !fit && zoom > 2 ? "pixelated" : "auto",
              }}
            />
          )}
        </div>
      </div>
    </>
  );
}

function PdfFileViewer({ data }: { data: number[] }) {
  const bytes = useMemo(() => Uint8Array.from(data), [data]);
  const url = useBlobUrl(bytes, "application/pdf");
  return (
    <>
      <ToolRow>
        <span className="px-1.5 text-[12px] font-medium">PDF 뷰어</span>
        <span className="text-[11px] tabular-nums text-[var(--text-tertiary)]">
          {sizeLabel(data.length)}
        </span>
      </ToolRow>
      {url && <iframe title="PDF Viewer" data-pdf src={`${url}#toolbar=1&navpanes=0`} className="min-h-0 w-full flex-1 border-0" />}
    </>
  );
}
