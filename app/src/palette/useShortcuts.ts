// The page's keyboard shortcuts (window, capture phase: before any view sees
// the key) and, on macOS, the native menu's items.
import { useEffect, useLayoutEffect, useRef } from "react";
import { listen } from "../lib/bridge";
import { keys } from "../lib/keys";
import { nativeMenuAction, shortcutFor, type WorkbenchActions } from "./commands";

// Handlers that see a key press before the shortcuts (the visible file viewer's
// save key); one that answers true takes the key: it goes no further.
const takers = new Set<(e: KeyboardEvent) => boolean>();
export function takeKeysFirst(take: (e: KeyboardEvent) => boolean): () => void {
  takers.add(take);
  return () => void takers.delete(take);
}

export function useShortcuts(actions: WorkbenchActions, split: boolean, os: string) {
  const latest = useRef({ actions, split });
  latest.current = { actions, split };

  // Listening from the commit that first shows the workbench: passive effects run after
  // the paint, and a key pressed meanwhile (on a loaded machine, the first Ctrl+B) went
  // past the shortcuts to the page.
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      for (const take of [...takers]) {
        if (!take(e)) continue;
        e.preventDefault();
        e.stopImmediatePropagation();
        return;
      }
      const { actions: a, split: s } = latest.current;
      const found = shortcutFor(e, { split: s, inTerminal: keys.inTerminal(document.activeElement) });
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
      nativeMenuAction(e.payload)?.(latest.current.actions);
    });
    return un;
  }, [os]);
}
