// The tab strip: selection, inline rename, the new-tab highlight and the
// drag that tears a tab off into its own window.
import { File, FileCode, FileImage, FileText, FileType2, Settings, X } from "lucide-react";
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { displayLabel, renameText, type WorkbenchTab } from "./model";
import { dragStarts, isOutside } from "./tearoff";

export const HIGHLIGHT_MS = 1200;

function TabIcon({ tab }: { tab: WorkbenchTab }) {
  const size = 13;
  if (tab.data.type === "settings") return <Settings size={size} />;
  if (tab.data.type !== "file-viewer") return null;
  switch (tab.data.fileType) {
    case "image":
    case "svg":
      return <FileImage size={size} />;
    case "markdown":
      return <FileText size={size} />;
    case "pdf":
      return <FileType2 size={size} />;
    case "text":
      return <FileCode size={size} />;
    default:
      return <File size={size} />;
  }
}

export interface TabStripProps {
  tabs: WorkbenchTab[];
  activeTabId: string | null;
  onSelect: (id: string) => void;
  onClose: (id: string) => void;
  onRename: (id: string, text: string) => void;
  // Released outside the strip: screen position of the pointer.
  onTearOff: (tab: WorkbenchTab, screenX: number, screenY: number) => void;
}

interface Drag {
  tab: WorkbenchTab;
  startX: number;
  startY: number;
  x: number;
  y: number;
  started: boolean;
  outside: boolean;
}

export function TabStrip({ tabs, activeTabId, onSelect, onClose, onRename, onTearOff }: TabStripProps) {
  const stripRef = useRef<HTMLDivElement>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [drag, setDrag] = useState<Drag | null>(null);
  const dragRef = useRef<Drag | null>(null);
  const justDragged = useRef(false);
  const [fresh, setFresh] = useState<Set<string>>(new Set());
  const known = useRef<Set<string> | null>(null);
  const freshTimers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  // Where a tab closed by its × stood, kept open while the pointer stays on the
  // strip, so that the next tab's × does not slide under it.
  const [closing, setClosing] = useState<{ id: string; index: number; width: number } | null>(null);

  // Tabs that joined the list since the last render glow for a moment. Each
  // has its own timer: further changes to the list do not cancel it.
  useEffect(() => {
    const ids = new Set(tabs.map((t) => t.id));
    const prev = known.current;
    known.current = ids;
    if (prev === null) return;
    const added = [...ids].filter((id) => !prev.has(id));
    if (added.length === 0) return;
    setFresh((f) => new Set([...f, ...added]));
    for (const id of added) {
      clearTimeout(freshTimers.current.get(id));
      freshTimers.current.set(
        id,
        setTimeout(() => {
          freshTimers.current.delete(id);
          setFresh((f) => new Set([...f].filter((x) => x !== id)));
        }, HIGHLIGHT_MS),
      );
    }
  }, [tabs]);
  useEffect(() => {
    const timers = freshTimers.current;
    return () => {
      for (const t of timers.values()) clearTimeout(t);
      timers.clear();
    };
  }, []);

  // The active tab (a new one among them) is scrolled into view; not while a closed
  // tab's place is held under the pointer (the strip would move under it), only once
  // the pointer has left.
  const holding = closing !== null;
  // The first move of the pointer off the strip ends the hold as well: when the element
  // under the pointer (the ×) is taken out, WebKit sends the strip no pointerleave on the
  // next move, so a pointer that went straight off it left the place held.
  useEffect(() => {
    if (!holding) return;
    const moved = (e: PointerEvent) => {
      if (!(e.target instanceof Node) || !stripRef.current?.contains(e.target)) setClosing(null);
    };
    document.addEventListener("pointermove", moved, true);
    return () => document.removeEventListener("pointermove", moved, true);
  }, [holding]);
  useEffect(() => {
    if (holding) return;
    const strip = stripRef.current;
    const el = activeTabId ? strip?.querySelector<HTMLElement>(`[data-tab="${CSS.escape(activeTabId)}"]`) : null;
    if (!strip || !el) return;
    const left = el.offsetLeft; // the strip is its offset parent
    if (left < strip.scrollLeft) strip.scrollLeft = left;
    else if (left + el.offsetWidth > strip.scrollLeft + strip.clientWidth) strip.scrollLeft = left + el.offsetWidth - strip.clientWidth;
  }, [activeTabId, tabs.length, holding]);

  const gone = closing !== null && !tabs.some((t) => t.id === closing.id);

  const update = (d: Drag | null) => {
    dragRef.current = d;
    setDrag(d);
  };

  useEffect(() => {
    if (!drag) return;
    const move = (e: PointerEvent) => {
      const d = dragRef.current;
      if (!d) return;
      const started = d.started || dragStarts(e.clientX - d.startX, e.clientY - d.startY);
      const r = stripRef.current?.getBoundingClientRect();
      const outside = started && r ? isOutside(e.clientX, e.clientY, r) : false;
      update({ ...d, x: e.clientX, y: e.clientY, started, outside });
    };
    const up = (e: PointerEvent) => {
      const d = dragRef.current;
      update(null);
      if (!d?.started) return;
      justDragged.current = true;
      setTimeout(() => (justDragged.current = false), 0);
      const r = stripRef.current?.getBoundingClientRect();
      if (r && isOutside(e.clientX, e.clientY, r) && tabs.length > 1) onTearOff(d.tab, e.screenX, e.screenY);
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") update(null);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    window.addEventListener("keydown", key, true);
    return () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      window.removeEventListener("keydown", key, true);
    };
    // The listeners follow one drag; they read its latest state from the ref.
  }, [drag !== null]); // eslint-disable-line react-hooks/exhaustive-deps

  const press = (e: ReactPointerEvent, tab: WorkbenchTab) => {
    if (e.button !== 0 || editing === tab.id) return;
    update({ tab, startX: e.clientX, startY: e.clientY, x: e.clientX, y: e.clientY, started: false, outside: false });
  };

  return (
    <div
      ref={stripRef}
      role="tablist"
      data-strip
      // No scroll bar: an overlay one would cover the labels. The wheel scrolls sideways.
      className="relative flex h-9 items-end gap-0.5 overflow-x-auto overflow-y-hidden px-1.5 [scrollbar-width:none] [&::-webkit-scrollbar]:hidden"
      onWheel={(e) => {
        if (e.deltaX === 0 && e.deltaY !== 0) e.currentTarget.scrollLeft += e.deltaY;
      }}
      onPointerLeave={() => setClosing(null)}
    >
      {tabs.map((tab, index) => {
        const active = tab.id === activeTabId;
        const dragged = drag?.started && drag.tab.id === tab.id;
        const gap = gone && closing.index === index ? <div key="closed-gap" data-tab-gap className="shrink-0" style={{ width: closing.width }} /> : null;
        return [
          gap,
          <div
            key={tab.id}
            role="tab"
            aria-selected={active}
            data-tab={tab.id}
            data-dirty={tab.dirty ? "true" : undefined}
            onPointerDown={(e) => press(e, tab)}
            onClick={() => {
              if (!justDragged.current) onSelect(tab.id);
            }}
            onDoubleClick={() => setEditing(tab.id)}
            className="group relative mb-1 flex h-7 shrink-0 cursor-pointer items-center gap-1.5 rounded-t-md pr-1 pl-2.5 text-[12px] select-none transition-colors duration-150"
            style={{
              background: fresh.has(tab.id)
                ? "var(--brand-accent-dimmed, rgba(0, 122, 204, 0.2))"
                : active
                  ? "var(--bg-surface-elevated)"
                  : "transparent",
              color: active ? "var(--text-primary)" : "var(--text-tertiary)",
              boxShadow: active ? "inset 0 -2px 0 var(--brand-accent)" : undefined,
              opacity: dragged ? 0.4 : 1,
            }}
          >
            <TabIcon tab={tab} />
            {tab.dirty && <span className="text-[var(--brand-accent)]">●</span>}
            {editing === tab.id ? (
              <RenameField
                initial={displayLabel(tab)}
                onDone={(text) => {
                  setEditing(null);
                  if (text !== null) onRename(tab.id, text);
                }}
              />
            ) : (
              <span className="max-w-[8rem] truncate" data-tab-label>
                {displayLabel(tab)}
              </span>
            )}
            {tab.closable && (
              <button
                type="button"
                aria-label="탭 닫기"
                title="닫기"
                onPointerDown={(e) => e.stopPropagation()}
                onClick={(e) => {
                  e.stopPropagation();
                  // Its exact width: a whole-pixel one moves the tabs after it by a fraction.
                  const width = e.currentTarget.closest<HTMLElement>("[data-tab]")?.getBoundingClientRect().width ?? 0;
                  setClosing({ id: tab.id, index, width });
                  onClose(tab.id);
                }}
                className="ml-0.5 flex h-5 w-5 cursor-pointer items-center justify-center rounded opacity-50 transition-opacity hover:bg-[var(--bg-surface-subtle)] hover:opacity-100 group-hover:opacity-80"
              >
                <X size={12} />
              </button>
            )}
          </div>,
        ];
      })}
      {gone && closing.index >= tabs.length && <div data-tab-gap className="shrink-0" style={{ width: closing.width }} />}
      {drag?.started && (
        <div
          data-drag-label
          className="pointer-events-none fixed z-50 rounded-md px-2.5 py-1 text-[12px] whitespace-nowrap shadow-lg transition-[transform,background] duration-100 border border-[var(--border-strong)]"
          style={{
            left: drag.x + 12,
            top: drag.y - 14,
            background: drag.outside ? "var(--brand-accent)" : "var(--bg-surface-elevated)",
            color: drag.outside ? "#fff" : "var(--text-primary)",
            transform: drag.outside ? "scale(1.05)" : "none",
          }}
        >
          {displayLabel(drag.tab)}
        </div>
      )}
    </div>
  );
}

function RenameField({ initial, onDone }: { initial: string; onDone: (text: string | null) => void }) {
  const ref = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  const finish = (text: string | null) => {
    if (done.current) return;
    done.current = true;
    onDone(text);
  };
  useEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
  return (
    <input
      ref={ref}
      aria-label="탭 이름"
      defaultValue={initial}
      onPointerDown={(e) => e.stopPropagation()}
      onClick={(e) => e.stopPropagation()}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Enter") finish(renameText(e.currentTarget.value));
        else if (e.key === "Escape") finish(null);
      }}
      onBlur={(e) => finish(renameText(e.currentTarget.value))}
      className="h-5 rounded border px-1 text-[12px] outline-none min-w-[60px] bg-[var(--bg-input)] text-[var(--text-primary)]"
      style={{
        maxWidth: 200,
        width: `${Math.min(200, Math.max(60, initial.length * 7 + 16))}px`,
        borderColor: "var(--brand-accent)",
      }}
    />
  );
}
