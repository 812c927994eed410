// The workbench's own chrome: window buttons, edge resize zones, activity
// bar, status bar and the notice column.
import { Bot, Cable, ChevronLeft, ChevronRight, Copy, Download, FolderOpen, Minus, Monitor, Settings, Square, X, Zap } from "lucide-react";
import { useEffect, useRef, useState, type MouseEvent } from "react";
import type { SessionInfo } from "../lib/ipc";
import { useStore } from "../lib/store";
import type { Notice, NoticeType, SessionsStore } from "../sessions/store";
import { statusText } from "../sessions/store";
import { currentWindow, type ResizeDirection } from "../shell/platform";
import type { PanelId } from "./state";

const warn = (what: string) => (e: unknown) => console.warn(what, e);

export function WindowControls() {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    const read = () => currentWindow.isMaximized().then((m) => setMaximized(m === true), () => {});
    read();
    return currentWindow.onResized(read);
  }, []);
  const btn =
    "flex h-full w-[46px] cursor-default items-center justify-center transition-colors duration-100 hover:bg-[var(--bg-titlebar-btn-hover)]";
  // As a window's own title bar buttons: a press leaves the focus where the user typed.
  const keepFocus = (e: MouseEvent) => e.preventDefault();
  return (
    <>
      <button type="button" title="최소화" aria-label="최소화" className={btn} onMouseDown={keepFocus} onClick={() => currentWindow.minimize().catch(warn("최소화 실패:"))}>
        <Minus size={14} strokeWidth={1.5} />
      </button>
      <button
        type="button"
        title={maximized ? "이전 크기로 복원" : "최대화"}
        aria-label={maximized ? "이전 크기로 복원" : "최대화"}
        className={btn}
        onMouseDown={keepFocus}
        onClick={() => currentWindow.toggleMaximize().catch(warn("최대화 실패:"))}
      >
        {maximized ? <Copy size={12} strokeWidth={1.5} /> : <Square size={11} strokeWidth={1.5} />}
      </button>
      <button
        type="button"
        title="닫기"
        aria-label="닫기"
        className={btn + " hover:bg-[var(--bg-titlebar-close-hover)]! hover:text-white"}
        onMouseDown={keepFocus}
        onClick={() => currentWindow.close().catch(warn("닫기 실패:"))}
      >
        <X size={15} strokeWidth={1.5} />
      </button>
    </>
  );
}

// Whether the window has the focus, from the page's own events and the window's.
export function useWindowFocused(): boolean {
  const [focused, setFocused] = useState(true);
  useEffect(() => {
    const onFocus = () => setFocused(true);
    const onBlur = () => setFocused(false);
    window.addEventListener("focus", onFocus);
    window.addEventListener("blur", onBlur);
    const focusEvents = currentWindow.onFocusChanged(setFocused);
    return () => {
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("blur", onBlur);
      focusEvents();
    };
  }, []);
  return focused;
}

export const DOUBLE_PRESS_MS = 300;

// A press moves the window; a second press within 300 ms toggles maximise,
// and the timing starts over.
export function useTitleBarDrag() {
  const last = useRef<number | null>(null);
  return (e: MouseEvent<HTMLDivElement>) => {
    if (e.button !== 0 || e.target !== e.currentTarget) return;
    const now = e.timeStamp;
    if (last.current !== null && now - last.current < DOUBLE_PRESS_MS) {
      last.current = null;
      currentWindow.toggleMaximize().catch(warn("최대화 실패:"));
      return;
    }
    last.current = now;
    currentWindow.startDragging().catch(warn("창 이동 실패:"));
  };
}

const EDGE = 6;
const zones: { dir: ResizeDirection; style: React.CSSProperties; cursor: string }[] = [
  { dir: "North", style: { top: 0, left: EDGE, right: EDGE, height: EDGE }, cursor: "ns-resize" },
  { dir: "South", style: { bottom: 0, left: EDGE, right: EDGE, height: EDGE }, cursor: "ns-resize" },
  { dir: "West", style: { left: 0, top: EDGE, bottom: EDGE, width: EDGE }, cursor: "ew-resize" },
  { dir: "East", style: { right: 0, top: EDGE, bottom: EDGE, width: EDGE }, cursor: "ew-resize" },
  { dir: "NorthWest", style: { top: 0, left: 0, width: EDGE, height: EDGE }, cursor: "nwse-resize" },
  { dir: "NorthEast", style: { top: 0, right: 0, width: EDGE, height: EDGE }, cursor: "nesw-resize" },
  { dir: "SouthWest", style: { bottom: 0, left: 0, width: EDGE, height: EDGE }, cursor: "nesw-resize" },
  { dir: "SouthEast", style: { bottom: 0, right: 0, width: EDGE, height: EDGE }, cursor: "nwse-resize" },
];

export function EdgeZones() {
  return (
    <>
      {zones.map((z) => (
        <div
          key={z.dir}
          data-edge={z.dir}
          className="fixed z-[60]"
          style={{ ...z.style, cursor: z.cursor }}
          onMouseDown={(e) => {
            if (e.button !== 0) return;
            e.preventDefault();
            currentWindow.startResizeDragging(z.dir).catch(warn("창 크기 조절 실패:"));
          }}
        />
      ))}
    </>
  );
}

export const PANELS: { id: PanelId; label: string; Icon: typeof Monitor }[] = [
  { id: "sessions", label: "세션", Icon: Monitor },
  { id: "ports", label: "포트 포워딩", Icon: Cable },
  { id: "mcp", label: "MCP", Icon: Bot },
  { id: "explorer", label: "파일 탐색기", Icon: FolderOpen },
];

export function ActivityBar({
  activePanel,
  open,
  onSelect,
  onSettings,
}: {
  activePanel: PanelId;
  open: boolean;
  onSelect: (id: PanelId) => void;
  onSettings: () => void;
}) {
  const btn = "relative flex h-10 w-10 cursor-pointer items-center justify-center rounded-md transition-colors duration-150";
  return (
    <div className="flex h-full flex-col items-center gap-1 py-1.5">
      {PANELS.map(({ id, label, Icon }) => {
        const on = open && id === activePanel;
        return (
          <button
            key={id}
            type="button"
            title={label}
            aria-label={label}
            aria-pressed={on}
            onClick={() => onSelect(id)}
            className={btn + (on ? "" : " hover:text-[var(--text-secondary)]")}
            style={{ background: on ? "var(--bg-activitybar-active)" : "transparent", color: on ? "var(--text-primary)" : "var(--text-tertiary)" }}
          >
            {on && (
              <span className="absolute top-1/2 left-0 -translate-y-1/2 rounded-r w-[2px] h-[20px] bg-[var(--activitybar-indicator)]" />
            )}
            <Icon size={18} />
          </button>
        );
      })}
      <div className="flex-1" />
      <button type="button" title="설정" aria-label="설정" onClick={onSettings} className={btn + " hover:text-[var(--text-secondary)]"} style={{ color: "var(--text-tertiary)" }}>
        <Settings size={18} />
      </button>
    </div>
  );
}

export function RightToggle({ open, onToggle }: { open: boolean; onToggle: () => void }) {
  const title = open ? "우측 사이드바 닫기" : "우측 사이드바 열기";
  return (
    <button
      type="button"
      title={title}
      aria-label={title}
      onClick={onToggle}
      className="flex h-full w-full cursor-pointer items-center justify-center transition-colors duration-150 hover:bg-[var(--bg-surface-elevated)] text-[var(--text-tertiary)] border-l border-l-[var(--border-soft)]"
      style={{ background: "var(--bg-surface)" }}
    >
      {open ? <ChevronRight size={12} /> : <ChevronLeft size={12} />}
    </button>
  );
}

export function connectionState(status: SessionInfo["status"] | undefined): { text: string; dot: "filled" | "pulse" | "outline" } {
  const s = status === undefined ? "" : statusText(status);
  if (s === "Running") return { text: "연결됨", dot: "filled" };
  if (s === "Connecting") return { text: "연결 중", dot: "pulse" };
  return { text: "끊김", dot: "outline" };
}

export function StatusBar({
  session,
  size,
  forwardCount,
  pendingCount,
  mcpRunning,
  mcpTotal,
  onSessions,
  onPorts,
  onMcp,
  onToggleRight,
  onUpdate,
}: {
  session: SessionInfo | undefined;
  size: { cols: number; rows: number } | null;
  // Forwards whose status is "active", of all sessions.
  forwardCount: number;
  // Agent requests waiting for an answer.
  pendingCount: number;
  mcpRunning: number;
  mcpTotal: number;
  onSessions: () => void;
  onPorts: () => void;
  onMcp: () => void;
  onToggleRight: () => void;
  // While an update is offered: reopens its dialog.
  onUpdate?: () => void;
}) {
  const state = connectionState(session?.status);
  const item = "flex h-full cursor-pointer items-center gap-1.5 px-2 transition-colors duration-100 hover:bg-[var(--bg-statusbar-item-hover)]";
  return (
    <div className="flex h-full w-full items-center justify-between">
      <div className="flex h-full items-center">
        <span className="flex h-full items-center gap-1.5 px-2.5" data-status={state.text}>
          <span
            className={"h-2 w-2 rounded-full" + (state.dot === "pulse" ? " animate-pulse" : "")}
            style={state.dot === "filled" ? { background: "currentColor" } : { border: "1.5px solid currentColor" }}
          />
          {state.text}
        </span>
        {session && (
          <button type="button" className={item} onClick={onSessions}>
            {session.username}@{session.host}
          </button>
        )}
        {forwardCount > 0 && (
          <button type="button" className={item} onClick={onPorts} title="포트 포워딩" data-status-forwards>
            <Cable size={13} />
            {forwardCount}
          </button>
        )}
      </div>
      <div className="flex h-full items-center">
        {onUpdate && (
          <button type="button" className={item + " animate-pulse font-medium"} onClick={onUpdate} data-update-button>
            <Download size={13} />
            업데이트
          </button>
        )}
        <button type="button" className={item} onClick={onMcp} title="MCP">
          <Bot size={13} />
          {mcpRunning}/{mcpTotal}
        </button>
        <span className="px-2">UTF-8</span>
        {size && (
          <span className="px-2" data-terminal-size>
            {size.cols}×{size.rows}
          </span>
        )}
        <button
          type="button"
          className={item}
          onClick={onToggleRight}
          aria-label="우측 사이드바"
          data-status-requests
        >
          {/* The icon pulses, not the count: faded white text on the status bar
              drops below 4.5:1. */}
          <Zap size={13} className={pendingCount > 0 ? "animate-pulse" : undefined} />
          {pendingCount > 0 && <span>{pendingCount} 요청</span>}
        </button>
      </div>
    </div>
  );
}

// The signs take the status colours, which read 5.7:1 to 8.2:1 on the dark theme's
// notice surfaces; on the light theme's tinted surfaces those are 2.9:1 to 4.0:1, under
// the 4.5:1 text needs, so there each sign takes its surface's readable text colour (no
// amber token reaches it on the light warning surface, so that sign is plain text).
const NOTICE_LOOK: Record<NoticeType, { sign: string; bg: string; border: string; colour: string; light: string }> = {
  error: { sign: "✗", bg: "--agent-denied-bg", border: "--agent-denied-border", colour: "--status-danger", light: "denied" },
  warning: { sign: "⚠", bg: "--agent-request-bg", border: "--agent-request-border", colour: "--status-warning", light: "primary" },
  info: { sign: "ℹ", bg: "--bg-surface-elevated", border: "--border-default", colour: "--status-info", light: "link" },
  success: { sign: "✓", bg: "--agent-allowed-bg", border: "--agent-allowed-border", colour: "--status-success", light: "allowed" },
};

// The title bar (35 px), the tab strip (36 px and its 1 px border) and a gap.
const NOTICES_TOP = 35 + 37 + 8;

// Reads the notices from the store itself: a notice renders only this.
export function SessionNotices({ store }: { store: SessionsStore }) {
  const notices = useStore(store, (s) => s.notifications);
  return <Notices notices={notices} onDismiss={store.dismissNotification} />;
}

export function Notices({ notices, onDismiss }: { notices: Notice[]; onDismiss: (id: string) => void }) {
  return (
    // Below the title bar and the tab strip, so neither the window buttons nor a tab's
    // close button is covered.
    <div
      className="pointer-events-none fixed right-4 z-50 flex w-full max-w-[24rem] flex-col items-end gap-2"
      style={{ top: NOTICES_TOP }}
      aria-live="polite"
      data-notices
    >
      {notices.map((n) => {
        const look = NOTICE_LOOK[n.type];
        return (
          <div
            key={n.id}
            role="status"
            data-notice={n.type}
            className="pointer-events-auto flex w-full items-start gap-2.5 rounded-lg px-3.5 py-2.5 text-[13px] text-[var(--text-primary)]"
            style={{
              background: `var(${look.bg})`,
              border: `1px solid var(${look.border})`,
              boxShadow: "var(--shadow-md)",
            }}
          >
            <span className="font-bold" style={{ color: `var(${look.colour})` }} data-light-text={look.light} data-notice-sign>
              {look.sign}
            </span>
            <span className="min-w-0 flex-1 break-words" data-notice-text>
              {n.message}
            </span>
            <button
              type="button"
              aria-label="알림 닫기"
              onClick={() => onDismiss(n.id)}
              // Full strength: at 60 % the sign fell under 4.5:1 on every notice surface.
              className="cursor-pointer text-[var(--text-secondary)] hover:text-[var(--text-primary)]"
            >
              ✕
            </button>
          </div>
        );
      })}
    </div>
  );
}
