// The page's view of one terminal session, with its search bar, context menu
// and drop overlay.
import "@xterm/xterm/css/xterm.css";
import "./terminal.css";
import { ChevronDown, ChevronUp, X } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { createPortal } from "react-dom";
import { bridge } from "../lib/bridge";
import { useKeysClaim } from "../lib/keys";
import { TerminalController, type TerminalSize } from "./controller";
import { resultLabel, type SearchResult } from "./searchCounter";
import type { TerminalSettings } from "./settings";

export type { TerminalSize } from "./controller";

export const EMPTY_VIEW_TEXT = "Select or create a session to start";

// Receives the view's buffer serializer while the view lives.
export interface SerializeHolder {
  current: (() => string | undefined) | null;
}

export interface TerminalViewProps {
  sessionId?: string | null;
  settings: TerminalSettings;
  active?: boolean;
  onResize?: (size: TerminalSize) => void;
  externalSearchQuery?: string;
  // The user closed the search bar (× or Escape): a search handed over has ended, so
  // the same text handed over again is a new search.
  onSearchClose?: () => void;
  serializeRef?: SerializeHolder;
  initialData?: string;
  onCwdChange?: (cwd: string) => void;
  sessionKind?: "ssh" | "local";
}

export function TerminalView(props: TerminalViewProps) {
  if (!props.sessionId) return <div className="qv-term-empty">{EMPTY_VIEW_TEXT}</div>;
  // A new session is a new emulator: the old one is disposed with its state.
  return <SessionTerminal key={props.sessionId} {...props} sessionId={props.sessionId} />;
}

interface MenuState {
  x: number;
  y: number;
  selection: string;
}

function SessionTerminal(props: TerminalViewProps & { sessionId: string }) {
  const { sessionId, settings, active = true, externalSearchQuery, serializeRef } = props;
  const containerRef = useRef<HTMLDivElement>(null);
  const hostRef = useRef<HTMLDivElement>(null);
  const ctl = useRef<TerminalController | null>(null);
  const latest = useRef(props);
  latest.current = props;
  const [searchOpen, setSearchOpen] = useState(false);
  const [result, setResult] = useState<SearchResult | undefined>();
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [dragOver, setDragOver] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [query, setQuery] = useState("");

  useEffect(() => {
    const c = new TerminalController(
      hostRef.current!,
      containerRef.current!,
      {
        sessionId,
        settings: latest.current.settings,
        active: latest.current.active ?? true,
        initialData: latest.current.initialData,
        sessionKind: latest.current.sessionKind ?? "ssh",
        os: bridge()?.os ?? "",
      },
      {
        onResize: (s) => latest.current.onResize?.(s),
        onCwdChange: (cwd) => latest.current.onCwdChange?.(cwd),
        onSearchOpen: () => setSearchOpen(true),
        onSearchResult: setResult,
        onContextMenu: (x, y, selection) => setMenu({ x, y, selection }),
        onDragOver: setDragOver,
        onNotice: setNotice,
      },
    );
    ctl.current = c;
    const holder = latest.current.serializeRef;
    if (holder) holder.current = c.serializeBuffer;
    return () => {
      if (holder && holder.current === c.serializeBuffer) holder.current = null;
      ctl.current = null;
      c.dispose();
      setSearchOpen(false);
    };
  }, [sessionId]);

  useEffect(() => {
    if (serializeRef && ctl.current) serializeRef.current = ctl.current.serializeBuffer;
  }, [serializeRef]);

  useEffect(() => {
    ctl.current?.setActive(active);
  }, [active]);

  useEffect(() => {
    ctl.current?.applySettings(settings);
  }, [settings]);

  const handed = useRef<string | undefined>(undefined);
  useEffect(() => {
    const before = handed.current;
    handed.current = externalSearchQuery;
    // The search handed over has ended: its bar goes with it.
    if (!externalSearchQuery) {
      if (before) closeSearch();
      return;
    }
    setSearchOpen(true);
    setQuery(externalSearchQuery);
    ctl.current?.find(externalSearchQuery, true);
  }, [externalSearchQuery]);

  useEffect(() => {
    if (!notice) return;
    const t = setTimeout(() => setNotice(null), 6000);
    return () => clearTimeout(t);
  }, [notice]);

  const closeSearch = () => {
    setSearchOpen(false);
    setResult(undefined);
    ctl.current?.closeSearch();
  };

  // The menu's claim on the keys ends with it: they go back to the search bar if it is
  // open, else to the emulator.
  const closeMenu = () => setMenu(null);

  return (
    <div className="qv-term" ref={containerRef} data-terminal-session={sessionId}>
      <div className="qv-term-host" ref={hostRef} />
      {searchOpen && (
        <SearchBar
          query={query}
          result={result}
          onQuery={(q) => {
            setQuery(q);
            if (q) ctl.current?.find(q, true);
          }}
          onFind={(forward) => {
            if (query) ctl.current?.find(query, forward);
          }}
          onClose={() => {
            closeSearch();
            latest.current.onSearchClose?.();
          }}
        />
      )}
      {menu && (
        <ContextMenu
          menu={menu}
          onClose={closeMenu}
          actions={{
            copy: () => ctl.current?.copy(menu.selection),
            paste: () => void ctl.current?.pasteFromClipboard(),
            selectAll: () => ctl.current?.selectAll(),
            search: () => setSearchOpen(true),
            clear: () => ctl.current?.clearScreen(),
          }}
        />
      )}
      {dragOver && <div className="qv-term-drop">파일을 여기에 놓으세요</div>}
      {notice && (
        <div className="qv-term-notice" role="alert">
          {notice}
        </div>
      )}
    </div>
  );
}

function SearchBar(props: {
  query: string;
  result: SearchResult | undefined;
  onQuery: (q: string) => void;
  onFind: (forward: boolean) => void;
  onClose: () => void;
}) {
  const barRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  const handlers = useRef(props);
  handlers.current = props;

  // From the bar's first paint on: handed over from the palette, it appears in a render
  // of its own, whose passive effects could run after keys already typed at it.
  useKeysClaim(true, barRef, "find");
  useLayoutEffect(() => {
    inputRef.current?.focus();
    // Keys typed in the bar go neither to the emulator nor to the window.
    const bar = barRef.current!;
    const stop = (e: KeyboardEvent) => {
      e.stopPropagation();
      if (e.type !== "keydown") return;
      if (e.key === "Enter") {
        e.preventDefault();
        handlers.current.onFind(!e.shiftKey);
      } else if (e.key === "Escape") {
        e.preventDefault();
        handlers.current.onClose();
      }
    };
    for (const t of ["keydown", "keyup", "keypress"]) bar.addEventListener(t, stop as EventListener);
    return () => {
      for (const t of ["keydown", "keyup", "keypress"]) bar.removeEventListener(t, stop as EventListener);
    };
  }, []);

  const label = resultLabel(props.result);
  return (
    <div className="qv-term-search" ref={barRef} data-terminal-search>
      <input
        ref={inputRef}
        value={props.query}
        placeholder="검색..."
        spellCheck={false}
        onChange={(e) => props.onQuery(e.target.value)}
      />
      <span className="qv-term-count" data-empty={props.result?.resultCount === 0 ? "true" : "false"}>
        {label}
      </span>
      <button type="button" title="이전 (Shift+Enter)" onClick={() => props.onFind(false)}>
        <ChevronUp size={14} />
      </button>
      <button type="button" title="다음 (Enter)" onClick={() => props.onFind(true)}>
        <ChevronDown size={14} />
      </button>
      <button type="button" title="닫기 (Esc)" onClick={props.onClose}>
        <X size={14} />
      </button>
    </div>
  );
}

interface MenuActions {
  copy: () => void;
  paste: () => void;
  selectAll: () => void;
  search: () => void;
  clear: () => void;
}

function useOutsidePress(ref: RefObject<HTMLElement | null>, onClose: () => void) {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const press = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) close.current();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        close.current();
      }
    };
    document.addEventListener("mousedown", press, true);
    window.addEventListener("keydown", key, true);
    return () => {
      document.removeEventListener("mousedown", press, true);
      window.removeEventListener("keydown", key, true);
    };
  }, [ref]);
}

function ContextMenu({ menu, onClose, actions }: { menu: MenuState; onClose: () => void; actions: MenuActions }) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ left: menu.x, top: menu.y });
  useOutsidePress(ref, onClose);
  useKeysClaim(true, ref, "menu");

  // Kept inside the window, 4 px from its right and bottom edges.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    let left = menu.x;
    let top = menu.y;
    if (left + r.width > window.innerWidth - 4) left = window.innerWidth - 4 - r.width;
    if (top + r.height > window.innerHeight - 4) top = window.innerHeight - 4 - r.height;
    setPos({ left: Math.max(0, left), top: Math.max(0, top) });
  }, [menu.x, menu.y]);

  const item = (label: string, shortcut: string, run: () => void) => (
    <button
      type="button"
      role="menuitem"
      onMouseDown={(e) => e.preventDefault()}
      onClick={() => {
        run();
        onClose();
      }}
    >
      <span>{label}</span>
      {shortcut && <span className="qv-term-shortcut">{shortcut}</span>}
    </button>
  );
  // On the body, so it is drawn above everything whatever the view sits in.
  return createPortal(
    <div className="qv-term-menu" role="menu" ref={ref} style={pos} onContextMenu={(e) => e.preventDefault()}>
      {item(menu.selection ? "복사" : "복사 (Shift+드래그로 선택)", "Ctrl+C", actions.copy)}
      {item("붙여넣기", "Ctrl+V", actions.paste)}
      <hr />
      {item("모두 선택", "Ctrl+A", actions.selectAll)}
      {item("검색", "Ctrl+F", actions.search)}
      <hr />
      {item("화면 지우기", "", actions.clear)}
    </div>,
    document.body,
  );
}
