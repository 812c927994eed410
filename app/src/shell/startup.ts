// Start-up work of the main window's page that needs nothing but the client.
import { useEffect } from "react";
import { loadWindowLayout } from "../lib/ipc";

// The saved layout is read once and only logged; nothing is restored from it.
export async function logSavedLayout(): Promise<void> {
  try {
    const layout = await loadWindowLayout();
    if (layout) {
      console.info("[레이아웃 복원] 저장된 탭:", layout.windows.flatMap((w) => w.tabs));
    }
  } catch (e) {
    console.warn("[레이아웃 복원] 실패:", e);
  }
}

// The page is never reloaded and shows no browser menu. Only the browser's
// action is dropped: a terminal still gets Ctrl+R (the shell's history search).
export function usePageStartup() {
  useEffect(() => {
    void logSavedLayout();
    const noMenu = (e: Event) => e.preventDefault();
    const noReload = (e: KeyboardEvent) => {
      if (e.key === "F5" || (e.ctrlKey && !e.altKey && e.key.toLowerCase() === "r")) e.preventDefault();
    };
    document.addEventListener("contextmenu", noMenu);
    window.addEventListener("keydown", noReload, true);
    return () => {
      document.removeEventListener("contextmenu", noMenu);
      window.removeEventListener("keydown", noReload, true);
    };
  }, []);
}
