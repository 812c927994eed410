// The page's keyboard shortcuts (window, capture phase: before any view sees
// the key) and, on macOS, the native menu's items.
import { useEffect, useRef } from "react";
import { listen } from "../lib/bridge";
import { nativeMenuAction, shortcutFor, type WorkbenchActions } from "./commands";

export const inTerminalView = (el: Element | null) => !!el?.closest(".qv-term");

export function useShortcuts(actions: WorkbenchActions, split: boolean, os: string) {
  const latest = useRef({ actions, split });
  latest.current = { actions, split };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const { actions: a, split: s } = latest.current;
      const found = shortcutFor(e, { split: s, inTerminal: inTerminalView(document.activeElement) });
      if (found === null) return;
      e.stopPropagation();
      if (found === "stop") return;
      e.stopImmediatePropagation();
      e.preventDefault();
      found(a);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  useEffect(() => {
    if (os !== "macos") return;
    const un = listen<string>("menu-event", (e) => {
      const run = typeof e.payload === "string" ? nativeMenuAction(e.payload) : null;
      run?.(latest.current.actions);
    }).catch(() => null);
    return () => void un.then((u) => u?.());
  }, [os]);
}
