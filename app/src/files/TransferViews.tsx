// Transfer cards, the download dialog and the screenshot menu.
import { AppWindow, Monitor, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { captureScreenshot, uploadData, type ScreenshotMode } from "../lib/ipc";
import { useKeysClaim } from "../lib/keys";
import { useStore } from "../lib/store";
import { Button, DialogHeader, Modal, inputClass } from "../ui/primitives";
import { formatTransferSize } from "./format";
import type { TransferEntry, TransferStore } from "./transfers";

// A finished card shows its status as the notices do: white text on the solid success
// or danger colour is below 4.5:1 in both themes, so the card takes the tinted surface
// and text of the matching answer colours, with the status colour as its border.
const CARD_LOOK: Record<TransferEntry["status"], { background: string; border: string; title: string }> = {
  completed: { background: "var(--agent-allowed-bg)", border: "var(--status-success)", title: "var(--agent-allowed-text)" },
  failed: { background: "var(--agent-denied-bg)", border: "var(--status-danger)", title: "var(--agent-denied-text)" },
  uploading: { background: "var(--bg-surface-elevated)", border: "var(--border-default)", title: "var(--text-primary)" },
  downloading: { background: "var(--bg-surface-elevated)", border: "var(--border-default)", title: "var(--text-primary)" },
};

export function transferTitle(t: TransferEntry): string {
  if (t.status === "completed") return "✓ " + t.filename;
  if (t.status === "failed") return "✗ " + t.filename;
  return t.filename;
}

export function transferDetail(t: TransferEntry): string {
  if (t.status === "downloading") return "다운로드 중...";
  const pct = `${Math.round(t.percentage)}%`;
  return t.totalBytes > 0 ? `${pct} • ${formatTransferSize(t.bytesSent)} / ${formatTransferSize(t.totalBytes)}` : pct;
}

// Downloads report no progress: their full bar pulses instead.
function pulse(el: HTMLDivElement | null) {
  if (!el || el.getAnimations().length > 0) return;
  el.animate([{ opacity: 0.6 }, { opacity: 0.25 }, { opacity: 0.6 }], { duration: 1500, easing: "ease-in-out", iterations: Infinity });
}

// Reads the store itself: a progress event renders these cards and nothing else.
export function TransferToasts({ store }: { store: TransferStore }) {
  const transfers = useStore(store);
  const onCancel = (id: string) => store.cancel(id);
  if (transfers.length === 0) return null;
  return (
    <div className="fixed z-[60] flex flex-col gap-2 w-[320px]" style={{ bottom: 40, right: 16, maxWidth: 320 }} data-transfers>
      {transfers.map((t) => {
        const finished = t.status === "completed" || t.status === "failed";
        const look = CARD_LOOK[t.status];
        return (
          <div
            key={t.id}
            data-transfer={t.status}
            className="p-[12px] text-[var(--text-primary)]" style={{
              borderRadius: 8,
              boxShadow: "0 4px 12px rgba(0, 0, 0, 0.3)",
              background: look.background,
              border: `1px solid ${look.border}`,
            }}
          >
            <div className="flex items-center gap-2">
              <span data-transfer-title className="min-w-0 flex-1 truncate font-medium text-[13px]" style={{ maxWidth: 240, color: look.title }}>
                {transferTitle(t)}
              </span>
              {t.status === "uploading" && (
                <button
                  type="button"
                  title="취소"
                  aria-label="취소"
                  onClick={() => onCancel(t.id)}
                  className="cursor-pointer rounded px-1 text-[13px] opacity-70 hover:opacity-100"
                >
                  ✕
                </button>
              )}
            </div>
            {!finished && (
              <>
                <div className="mt-2 h-1 overflow-hidden rounded-full bg-[var(--bg-surface-subtle)]">
                  {t.status === "uploading" ? (
                    <div className="h-full rounded-full bg-[var(--brand-accent)]" style={{ width: `${t.percentage}%`, transition: "width 0.2s" }} />
                  ) : (
                    <div ref={pulse} className="h-full w-full rounded-full bg-[var(--brand-accent)]" style={{ opacity: 0.6 }} />
                  )}
                </div>
                <div data-transfer-detail className="mt-1.5 tabular-nums text-[11px] text-[var(--text-secondary)]">
                  {transferDetail(t)}
                </div>
              </>
            )}
            {t.status === "failed" && t.error && (
              <div data-transfer-error className="mt-1 break-words text-[11px]" style={{ opacity: 0.92 }}>
                {t.error}
              </div>
            )}
            {t.status === "completed" && t.remotePath && (
              <div data-transfer-path className="mt-1 truncate font-mono text-[11px]" style={{ opacity: 0.92 }} title={t.remotePath}>
                {t.remotePath}
              </div>
            )}
          </div>
        );
      })}
    </div>
  );
}

export function DownloadDialog({ open, onClose, onDownload }: { open: boolean; onClose: () => void; onDownload: (path: string) => void }) {
  const [text, setText] = useState("");
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (open) input.current?.focus();
  }, [open]);
  const submit = () => {
    const path = text.trim();
    if (!path) return;
    onDownload(path);
    setText("");
    onClose();
  };
  return (
    <Modal open={open} onClose={onClose} width={440} label="파일 다운로드">
      <DialogHeader title="파일 다운로드" />
      <div className="flex flex-col gap-1.5 px-5 py-4">
        <label htmlFor="qv-download-path" className="text-[12px] font-medium text-[var(--text-secondary)]">
          원격 파일 경로
        </label>
        <input
          id="qv-download-path"
          ref={input}
          className={inputClass + " font-mono"}
          placeholder="/home/user/file.txt"
          value={text}
          spellCheck={false}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") submit();
          }}
        />
      </div>
      <div className="flex justify-end gap-2 px-5 pb-4">
        <Button onClick={onClose}>취소</Button>
        <Button kind="primary" disabled={text.trim() === ""} onClick={submit}>
          다운로드
        </Button>
      </div>
    </Modal>
  );
}

export const captureName = (now: number) => `capture-${now}.png`;

// A failure also reaches `onFailure` with its message: the menu has closed, and a
// refused capture or upload (a local session takes no uploads) would otherwise end
// with nothing on screen.
export async function captureAndUpload(mode: ScreenshotMode, sessionId: string, onFailure?: (message: string) => void) {
  try {
    const png = await captureScreenshot(mode);
    await uploadData(sessionId, png, captureName(Date.now()));
  } catch (e) {
    console.error("Screenshot capture failed:", e);
    onFailure?.(e instanceof Error ? e.message : String(e));
  }
}

export function ScreenshotMenu({
  open,
  onClose,
  sessionId,
  onFailure,
}: {
  open: boolean;
  onClose: () => void;
  sessionId: string | null;
  onFailure?: (message: string) => void;
}) {
  useKeysClaim(open, null, "menu");
  if (!open) return null;
  const choose = (mode: ScreenshotMode) => {
    onClose();
    if (sessionId) void captureAndUpload(mode, sessionId, onFailure);
  };
  const entry = (label: string, Icon: typeof Monitor, mode: ScreenshotMode) => (
    <button
      type="button"
      role="menuitem"
      onClick={() => choose(mode)}
      className="flex h-9 w-full cursor-pointer items-center gap-2.5 rounded-md px-3 text-left text-[13px] hover:bg-[var(--bg-menu-item-hover)]"
    >
      <Icon size={15} style={{ color: "var(--brand-accent)" }} />
      {label}
    </button>
  );
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-transparent" onClick={onClose}>
      <div
        role="menu"
        aria-label="스크린샷"
        onClick={(e) => e.stopPropagation()}
        className="p-1.5 min-w-[220px] bg-[var(--bg-menu)] border border-[var(--border-menu)] text-[var(--text-primary)]"
        style={{
          borderRadius: "var(--radius-lg)",
          boxShadow: "var(--shadow-lg)",
        }}
      >
        <div className="flex items-center justify-between px-3 pt-1.5 pb-2 text-[11px] font-semibold tracking-wide text-[var(--text-tertiary)]">
          스크린샷
          <X size={12} className="cursor-pointer" onClick={onClose} />
        </div>
        {entry("전체 화면 캡처", Monitor, "fullscreen")}
        {entry("활성 창 캡처", AppWindow, "active_window")}
      </div>
    </div>
  );
}
