// The workbench's layout record, kept in web storage as one JSON object.
import { Store as ValueStore } from "../lib/store";

export const WORKBENCH_KEY = "quorvel-workbench";
export const LEFT_MIN = 150;
export const LEFT_MAX = 400;
export const RIGHT_MIN = 200;
export const RIGHT_MAX = 400;
export const LEFT_DEFAULT = 220;
export const RIGHT_DEFAULT = 260;
export const SAVE_DELAY_MS = 300;

export type PanelId = "sessions" | "ports" | "mcp" | "explorer";

export interface WorkbenchState {
  activePanel: PanelId;
  leftSidebarOpen: boolean;
  leftSidebarWidth: number;
  rightSidebarOpen: boolean;
  rightSidebarWidth: number;
  settingsOpen: boolean;
}

export const DEFAULT_WORKBENCH: Readonly<WorkbenchState> = Object.freeze({
  activePanel: "sessions",
  leftSidebarOpen: true,
  leftSidebarWidth: LEFT_DEFAULT,
  rightSidebarOpen: false,
  rightSidebarWidth: RIGHT_DEFAULT,
  settingsOpen: false,
});

type Store = Pick<Storage, "getItem" | "setItem">;

// Stored keys win over the defaults; stored widths are not clamped until the
// next resize. Anything that is not a JSON object gives the defaults.
export function loadWorkbenchState(storage: Store | undefined): WorkbenchState {
  let stored: unknown = null;
  try {
    const text = storage?.getItem(WORKBENCH_KEY);
    stored = text == null ? null : JSON.parse(text);
  } catch {
    stored = null;
  }
  if (stored === null || typeof stored !== "object" || Array.isArray(stored)) return { ...DEFAULT_WORKBENCH };
  return { ...DEFAULT_WORKBENCH, ...(stored as Partial<WorkbenchState>) };
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export function setActivePanel(s: WorkbenchState, id: PanelId): WorkbenchState {
  if (s.activePanel === id && s.leftSidebarOpen) return { ...s, leftSidebarOpen: false };
  return { ...s, activePanel: id, leftSidebarOpen: true };
}

export const toggleLeftSidebar = (s: WorkbenchState): WorkbenchState => ({ ...s, leftSidebarOpen: !s.leftSidebarOpen });
export const toggleRightSidebar = (s: WorkbenchState): WorkbenchState => ({ ...s, rightSidebarOpen: !s.rightSidebarOpen });
export const openRightSidebar = (s: WorkbenchState): WorkbenchState =>
  s.rightSidebarOpen ? s : { ...s, rightSidebarOpen: true };

export const resizeLeftSidebar = (s: WorkbenchState, delta: number): WorkbenchState => ({
  ...s,
  leftSidebarWidth: clamp(s.leftSidebarWidth + delta, LEFT_MIN, LEFT_MAX),
});
export const resizeRightSidebar = (s: WorkbenchState, delta: number): WorkbenchState => ({
  ...s,
  rightSidebarWidth: clamp(s.rightSidebarWidth + delta, RIGHT_MIN, RIGHT_MAX),
});
export const resetLeftSidebarWidth = (s: WorkbenchState): WorkbenchState => ({ ...s, leftSidebarWidth: LEFT_DEFAULT });
export const resetRightSidebarWidth = (s: WorkbenchState): WorkbenchState => ({ ...s, rightSidebarWidth: RIGHT_DEFAULT });

// Writes the whole record SAVE_DELAY_MS after the last change; each change
// restarts the wait. A storage failure loses only the write.
export function createDebouncedSaver(storage: Store | undefined, delay = SAVE_DELAY_MS) {
  let timer: ReturnType<typeof setTimeout> | undefined;
  return (state: WorkbenchState) => {
    if (timer !== undefined) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = undefined;
      try {
        storage?.setItem(WORKBENCH_KEY, JSON.stringify(state));
      } catch (e) {
        console.warn("워크벤치 상태 저장 실패:", e);
      }
    }, delay);
  };
}

// The layout as the page holds it: loaded once, and each change after that saved.
export class WorkbenchLayoutStore extends ValueStore<WorkbenchState> {
  constructor(storage: Store | undefined) {
    super(loadWorkbenchState(storage));
    const save = createDebouncedSaver(storage);
    this.subscribe(() => save(this.get()));
  }
}
