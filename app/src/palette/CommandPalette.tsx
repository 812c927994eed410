// The command palette in the title bar: ">" runs commands, plain text searches
// the active terminal.
import { Search } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useKeysClaim } from "../lib/keys";
import { paletteMatches, type WorkbenchActions } from "./commands";

export const PALETTE_BUTTON_TEXT = " 검색 또는 명령 실행...";
export const PALETTE_PLACEHOLDER = "> 명령 실행 또는 검색...";

export interface CommandPaletteProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  actions: WorkbenchActions;
  // Hands a plain query to the active terminal view's search; "" (the query
  // cleared) ends that search.
  onSearch: (query: string) => void;
}

export function CommandPalette({ open, onOpenChange, actions, onSearch }: CommandPaletteProps) {
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState(0);
  const inputRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const matches = paletteMatches(query);
  const listShown = matches !== null && matches.length > 0;

  useKeysClaim(open, inputRef, "palette");

  useEffect(() => {
    if (!open) return;
    setQuery("");
    setSelected(0);
    inputRef.current?.focus();
  }, [open]);

  useEffect(() => {
    listRef.current?.querySelector(`#palette-item-${selected}`)?.scrollIntoView({ block: "nearest" });
  }, [selected]);

  const close = () => {
    setQuery("");
    setSelected(0);
    onOpenChange(false);
  };

  const execute = (i: number) => {
    const entry = matches?.[i];
    if (!entry) return;
    close();
    entry.run(actions);
  };

  if (!open) {
    return (
      <button
        type="button"
        data-palette-button
        onClick={() => onOpenChange(true)}
        className="flex h-[22px] w-64 max-w-full cursor-pointer items-center justify-center gap-1.5 rounded-md px-3 text-[12px] transition-colors duration-150 hover:border-[var(--border-strong)] bg-[var(--bg-palette)] text-[var(--text-tertiary)]"
        style={{ border: "1px solid var(--border-default)" }}
      >
        <Search size={12} />
        <span className="truncate">{PALETTE_BUTTON_TEXT}</span>
      </button>
    );
  }

  return (
    <div className="relative" data-palette>
      <input
        ref={inputRef}
        type="text"
        role="combobox"
        aria-expanded={listShown}
        aria-controls="command-palette-list"
        aria-activedescendant={listShown ? `palette-item-${selected}` : undefined}
        aria-label="명령 팔레트"
        value={query}
        placeholder={PALETTE_PLACEHOLDER}
        onChange={(e) => {
          if (e.target.value === "" && query !== "") onSearch("");
          setQuery(e.target.value);
          setSelected(0);
        }}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            close();
          } else if (e.key === "ArrowDown" && matches) {
            e.preventDefault();
            setSelected((s) => Math.min(s + 1, Math.max(0, matches.length - 1)));
          } else if (e.key === "ArrowUp" && matches) {
            e.preventDefault();
            setSelected((s) => Math.max(s - 1, 0));
          } else if (e.key === "Enter") {
            e.preventDefault();
            if (matches) {
              if (matches.length > 0) execute(selected);
            } else if (query.trim() !== "") {
              onSearch(query);
            }
          }
        }}
        className="h-[24px] rounded-md px-2.5 text-[12px] outline-none w-[16rem] bg-[var(--bg-palette)] border border-[var(--brand-accent)] text-[var(--text-primary)]"
      />
      {listShown && (
        <div
          ref={listRef}
          id="command-palette-list"
          role="listbox"
          tabIndex={-1}
          className="absolute top-full left-1/2 z-50 mt-1 -translate-x-1/2 overflow-y-auto rounded-lg py-1 w-[20rem] max-h-[15rem] bg-[var(--bg-menu)] border border-[var(--border-menu)]"
          style={{
            boxShadow: "var(--shadow-lg)",
          }}
        >
          {matches.map((m, i) => (
            <div
              key={m.id}
              id={`palette-item-${i}`}
              role="option"
              aria-selected={i === selected}
              data-palette-entry={m.id}
              onMouseEnter={() => setSelected(i)}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => execute(i)}
              className="mx-1 flex h-8 cursor-pointer items-center justify-between rounded-md px-2.5 text-[13px] text-[var(--text-primary)]"
              style={{ background: i === selected ? "var(--bg-palette-item-hover)" : undefined }}
            >
              <span className="truncate">{m.label}</span>
              {m.shortcut && (
                <span className="ml-3 shrink-0 text-[11px] text-[var(--text-tertiary)]" style={{ fontFamily: "var(--font-code, monospace)" }}>
                  {m.shortcut}
                </span>
              )}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
