// The in-page menu bar of the title bar (not on macOS).
import { useEffect, useRef, useState } from "react";
import { useKeysClaim } from "../lib/keys";
import { menuItems, menus, type WorkbenchActions } from "./commands";

export function MenuBar({ theme, actions }: { theme: string; actions: WorkbenchActions }) {
  const list = menus(theme);
  const [openId, setOpenId] = useState<string | null>(null);
  const [highlight, setHighlight] = useState(0);
  const barRef = useRef<HTMLDivElement>(null);
  const openIndex = list.findIndex((m) => m.id === openId);
  const current = openIndex >= 0 ? list[openIndex] : null;
  // An open menu takes the keys (its own handler reads them); closed, they go back.
  useKeysClaim(current !== null, barRef, "menu");

  const openMenu = (id: string | null) => {
    setOpenId(id);
    setHighlight(0);
  };

  useEffect(() => {
    if (!current) return;
    const onDown = (e: MouseEvent) => {
      if (!barRef.current?.contains(e.target as Node)) openMenu(null);
    };
    const onKey = (e: KeyboardEvent) => {
      const items = menuItems(current);
      const consume = () => {
        e.preventDefault();
        e.stopPropagation();
      };
      if (e.key === "Escape") {
        consume();
        openMenu(null);
      } else if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
        consume();
        const step = e.key === "ArrowLeft" ? -1 : 1;
        openMenu(list[(openIndex + step + list.length) % list.length].id);
      } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        consume();
        const step = e.key === "ArrowUp" ? -1 : 1;
        setHighlight((h) => (h + step + items.length) % items.length);
      } else if (e.key === "Enter") {
        consume();
        const item = items[highlight];
        openMenu(null);
        item?.run(actions);
      }
    };
    window.addEventListener("mousedown", onDown, true);
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.removeEventListener("mousedown", onDown, true);
      window.removeEventListener("keydown", onKey, true);
    };
  });

  return (
    <div ref={barRef} className="flex h-full items-center" role="menubar" data-menubar>
      {list.map((m) => {
        const isOpen = m.id === openId;
        let index = -1;
        return (
          <div key={m.id} className="relative h-full">
            <button
              type="button"
              role="menuitem"
              aria-haspopup="menu"
              aria-expanded={isOpen}
              data-menu={m.id}
              onClick={() => openMenu(isOpen ? null : m.id)}
              onMouseEnter={() => openId && !isOpen && openMenu(m.id)}
              className="flex h-full cursor-default items-center rounded px-2 text-[12px] transition-colors duration-100 hover:bg-[var(--bg-titlebar-btn-hover)]"
              style={isOpen ? { background: "var(--bg-titlebar-btn-hover)" } : undefined}
            >
              {m.title}
            </button>
            {isOpen && (
              <div
                role="menu"
                aria-label={m.title}
                data-menu-list={m.id}
                className="absolute top-full left-0 z-50 mt-0.5 rounded-lg py-1 min-w-[12rem] bg-[var(--bg-menu)] border border-[var(--border-menu)] text-[var(--text-primary)]"
                style={{ boxShadow: "var(--shadow-lg)" }}
              >
                {m.items.map((item, i) => {
                  if (item === "separator") return <div key={"sep" + i} role="separator" className="my-1 h-px bg-[var(--border-menu)]" />;
                  const at = ++index;
                  return (
                    <button
                      key={item.label}
                      type="button"
                      role="menuitem"
                      data-highlighted={at === highlight ? "true" : undefined}
                      onMouseEnter={() => setHighlight(at)}
                      onClick={() => {
                        openMenu(null);
                        item.run(actions);
                      }}
                      className="mx-1 flex h-7 w-[calc(100%-0.5rem)] cursor-default items-center justify-between gap-6 rounded-md px-2.5 text-left text-[12px]"
                      style={{ background: at === highlight ? "var(--bg-menu-item-hover)" : undefined }}
                    >
                      <span className="whitespace-nowrap">{item.label}</span>
                      {item.shortcut && (
                        <span className="text-[11px] whitespace-nowrap text-[var(--text-tertiary)]">
                          {item.shortcut}
                        </span>
                      )}
                    </button>
                  );
                })}
              </div>
            )}
          </div>
        );
      })}
    </div>
  );
}
