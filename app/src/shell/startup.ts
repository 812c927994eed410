// Start-up work of the main window's page that needs nothing but the client.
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
