// The split view's pane headers, divider and session picker.
import { useEffect, useRef, useState, type CSSProperties } from "react";
import type { SessionInfo } from "../lib/ipc";
import { useKeysClaim } from "../lib/keys";
import { ratioAt, type Pane, type SplitState } from "./split";

export function PaneHeader({ label, focused, right, onPick }: { label: string; focused: boolean; right?: boolean; onPick?: () => void }) {
  const style = {
    height: 20,
    background: "var(--bg-titlebar)",
    color: "var(--text-titlebar)",
    fontSize: 10,
    opacity: focused ? 1 : 0.5,
    borderBottom: focused ? "1px solid var(--brand-accent)" : "1px solid transparent",
  };
  if (right)
    return (
      <button
        type="button"
        aria-label={"세션 변경: " + label}
        onClick={onPick}
        className="flex w-full shrink-0 cursor-pointer items-center gap-1 px-2 text-left"
        style={style}
      >
        <span className="truncate">{label}</span>
        <span aria-hidden>▾</span>
      </button>
    );
  return (
    <div aria-label={"현재 세션: " + label} className="flex shrink-0 items-center px-2" style={style}>
      <span className="truncate">{label}</span>
    </div>
  );
}

// Where a pane sits in the contents area: the two panes share it at the
// ratio, with the 4 px divider between them.
export function paneStyle(pane: Pane, ratio: number): CSSProperties {
  const at = `${ratio * 100}%`;
  return pane === "left"
    ? { top: 0, bottom: 0, left: 0, width: `calc(${at} - 2px)` }
    : { top: 0, bottom: 0, left: `calc(${at} + 2px)`, right: 0 };
}

// The divider over the two panes. The panes themselves are the sessions'
// own terminal containers, laid out by paneStyle, so that splitting moves a
// terminal instead of making a new one.
export function SplitDivider({ split, onRatio }: { split: SplitState; onRatio: (r: number) => void }) {
  const area = useRef<HTMLDivElement>(null);
  const [dragging, setDragging] = useState(false);
  useEffect(() => {
    if (!dragging) return;
    const body = document.body.style;
    const prev = [body.cursor, body.userSelect];
    body.cursor = "col-resize";
    body.userSelect = "none";
    const move = (e: MouseEvent) => {
      const r = area.current?.getBoundingClientRect();
      if (r) onRatio(ratioAt(e.clientX, r.left, r.width));
    };
    const up = () => setDragging(false);
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
    return () => {
      [body.cursor, body.userSelect] = prev;
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
    };
  }, [dragging, onRatio]);
  return (
    <div ref={area} className="pointer-events-none absolute inset-0 z-3" data-split>
      <div
        data-divider
        role="separator"
        aria-orientation="vertical"
        onMouseDown={(e) => {
          e.preventDefault();
          setDragging(true);
        }}
        className="pointer-events-auto absolute top-0 bottom-0 w-1 cursor-col-resize transition-colors duration-150 hover:bg-[var(--brand-accent)]"
        style={{ left: `calc(${split.splitRatio * 100}% - 2px)`, background: dragging ? "var(--brand-accent)" : "var(--border-default)" }}
      />
    </div>
  );
}

export function SessionPicker({
  choices,
  labelOf,
  onChoose,
  onClose,
}: {
  choices: SessionInfo[];
  labelOf: (id: string) => string;
  onChoose: (id: string) => void;
  onClose: () => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useKeysClaim(true, ref, "picker");
  useEffect(() => {
    ref.current?.focus();
    const outside = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onClose();
    };
    window.addEventListener("mousedown", outside, true);
    return () => window.removeEventListener("mousedown", outside, true);
  }, [onClose]);
  return (
    <div
      ref={ref}
      tabIndex={-1}
      role="listbox"
      aria-label="세션 선택"
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.stopPropagation();
          onClose();
        }
      }}
      className="absolute top-3 left-1/2 z-30 flex -translate-x-1/2 flex-col overflow-hidden rounded-lg outline-none min-w-[180px] bg-[var(--bg-menu)] border border-[var(--border-menu)]"
      style={{
        maxWidth: 280,
        boxShadow: "var(--shadow-md)",
      }}
    >
      <div className="px-3 py-2 text-[11px] font-semibold text-[var(--text-tertiary)] border-b border-b-[var(--border-soft)]">
        세션 선택
      </div>
      {choices.length === 0 ? (
        <div className="px-3 py-2.5 text-[12px] text-[var(--text-tertiary)]">
          선택 가능한 세션 없음
        </div>
      ) : (
        choices.map((s) => (
          <button
            key={s.id}
            type="button"
            role="option"
            aria-selected={false}
            onClick={() => onChoose(s.id)}
            className="cursor-pointer truncate px-3 py-1.5 text-left text-[12px] hover:bg-[var(--bg-menu-item-hover)] text-[var(--text-primary)]"
          >
            {labelOf(s.id)}
          </button>
        ))
      )}
    </div>
  );
}
