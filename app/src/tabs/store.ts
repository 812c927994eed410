// The main window's tabs and split view in one store. It follows a source of
// sessions (the sessions store, as the workbench hands it in): each new session
// list is folded into the tab list as it comes, and the split is kept consistent
// with the sessions and the active tab.
import type { SessionInfo } from "../lib/ipc";
import { keys as pageKeys } from "../lib/keys";
import { Store, merged } from "../lib/store";
import {
  EMPTY_TABS,
  SETTINGS_TAB_ID,
  activeSessionId,
  addExternalTab,
  closeTab,
  loadCustomLabels,
  openFileTab,
  openSettingsTab,
  removeTabSilently,
  renameTab,
  saveCustomLabels,
  setActiveTabId,
  setTabDirty,
  switchTab,
  syncWithSessions,
  type CustomLabels,
  type FileType,
  type TabListState,
  type WorkbenchTab,
} from "./model";
import { choose, clampRatio, toggleSplit, upkeep, type Pane, type SplitState } from "./split";

export const UNSAVED_TITLE = "저장하지 않은 변경사항";
export const UNSAVED_TEXT = "파일에 저장하지 않은 변경사항이 있습니다. 닫으시겠습니까?";
const DISCARD_LABEL = "저장 안 함";

export interface TabsState {
  list: TabListState;
  labels: CustomLabels;
  split: SplitState | null;
  pickerOpen: boolean;
}

type LabelStorage = Parameters<typeof saveCustomLabels>[0];

// What the tabs need of the sessions: the list as it changes, the session this
// page just created, and a way to end one (its tab goes when the list drops it).
export interface SessionSource {
  get(): { readonly sessions: SessionInfo[]; readonly createdSessionId: string | null };
  subscribe(listener: () => void): () => void;
  disconnect(sessionId: string): Promise<unknown>;
}

// Asks the user to confirm; resolves with the label of the button chosen.
export type Ask = (
  text: string,
  options: { title: string; kind: "warning"; okLabel: string; cancelLabel: string },
) => Promise<string | null>;

// Told the terminal in front after every change: the keys go to it.
export interface FrontTerminal {
  setFront(sessionId: string | null): void;
}

// The session whose terminal is in front: the focused pane's while split, else the active tab's.
export function frontSessionId(s: TabsState): string | null {
  const active = activeSessionId(s.list);
  return active !== null && s.split?.focusedPane === "right" ? s.split.rightSessionId : active;
}

export class TabsStore extends Store<TabsState> {
  private unsubscribe: (() => void) | null = null;
  private synced: SessionInfo[] | null = null;

  constructor(
    private readonly sessions: SessionSource,
    private readonly storage: LabelStorage,
    private readonly ask: Ask,
    private readonly keys: FrontTerminal = pageKeys,
  ) {
    super({ list: EMPTY_TABS, labels: loadCustomLabels(storage), split: null, pickerOpen: false });
  }

  start() {
    this.unsubscribe?.();
    this.unsubscribe = this.sessions.subscribe(() => this.sync());
    this.sync();
  }

  stop() {
    this.unsubscribe?.();
    this.unsubscribe = null;
  }

  // Only a new session list is folded in; the sessions store also changes for its notices.
  private sync() {
    const { sessions, createdSessionId } = this.sessions.get();
    if (sessions === this.synced) return;
    this.synced = sessions;
    this.commit({ list: syncWithSessions(this.get().list, sessions, this.get().labels, createdSessionId) });
  }

  // Every change passes here, so the split never outlives its session or shows the active one twice.
  private commit(patch: Partial<TabsState>) {
    const next = merged(this.get(), patch);
    const split = upkeep(next.split, activeSessionId(next.list), this.sessions.get().sessions);
    this.set(merged(next, { split }));
    this.keys.setFront(frontSessionId(this.get()));
  }

  private updateList(fn: (list: TabListState) => TabListState) {
    this.commit({ list: fn(this.get().list) });
  }

  // A tab chosen is the terminal the user means: while split, its pane takes the focus.
  select = (id: string) => {
    const split = this.get().split;
    this.commit({ list: setActiveTabId(this.get().list, id), ...(split && split.focusedPane !== "left" ? { split: { ...split, focusedPane: "left" as const } } : {}) });
  };

  // The terminal tab of a session, if it has one here.
  selectSession = (sessionId: string) => {
    const tab = this.get().list.tabs.find((t) => t.data.type === "terminal" && t.data.sessionId === sessionId);
    if (tab) this.select(tab.id);
  };

  switchBy = (delta: 1 | -1) => this.updateList((t) => switchTab(t, delta));
  openFile = (sessionId: string, path: string, fileTypeFor: (name: string) => FileType) =>
    this.updateList((t) => openFileTab(t, sessionId, path, fileTypeFor));
  openSettings = (section?: string) => this.updateList((t) => openSettingsTab(t, section));
  closeSettings = () => this.updateList((t) => closeTab(t, SETTINGS_TAB_ID));
  setDirty = (id: string, dirty: boolean) => this.updateList((t) => setTabDirty(t, id, dirty));
  removeSilently = (id: string) => this.updateList((t) => removeTabSilently(t, id));

  // A tab handed over by another window: shown in front, added if it is not listed yet.
  takeOver = (tab: WorkbenchTab) =>
    this.updateList((t) => (t.tabs.some((x) => x.id === tab.id) ? setActiveTabId(t, tab.id) : addExternalTab(t, tab)));

  rename = (id: string, text: string) => {
    const r = renameTab(this.get().list, this.get().labels, id, text);
    this.commit({ list: r.state, ...(r.labelsChanged ? { labels: saveCustomLabels(this.storage, r.labels) } : {}) });
  };

  // A terminal tab closes with its session; a file with unsaved changes asks first.
  requestClose = async (id: string) => {
    const tab = this.get().list.tabs.find((t) => t.id === id);
    if (!tab) return;
    if (tab.data.type === "file-viewer" && tab.dirty) {
      let answer: string | null;
      try {
        answer = await this.ask(UNSAVED_TEXT, { title: UNSAVED_TITLE, kind: "warning", okLabel: DISCARD_LABEL, cancelLabel: "취소" });
      } catch (e) {
        console.warn("대화상자 실패:", e);
        return;
      }
      if (answer === DISCARD_LABEL) this.updateList((t) => closeTab(t, id));
      return;
    }
    if (tab.data.type === "terminal") {
      this.sessions.disconnect(tab.data.sessionId).catch(() => {});
      return;
    }
    this.updateList((t) => closeTab(t, id));
  };

  toggleSplit = () => {
    const r = toggleSplit(this.get().split, activeSessionId(this.get().list), this.sessions.get().sessions);
    this.commit({ split: r.split, pickerOpen: r.pickerOpen });
  };

  private updateSplit(fn: (split: SplitState) => SplitState) {
    const split = this.get().split;
    if (split) this.commit({ split: fn(split) });
  }

  focusPane = (pane: Pane) => this.updateSplit((s) => ({ ...s, focusedPane: pane }));
  setRatio = (ratio: number) => this.updateSplit((s) => ({ ...s, splitRatio: clampRatio(ratio) }));
  openPicker = () => this.commit({ pickerOpen: true });
  closePicker = () => this.commit({ pickerOpen: false });
  chooseRight = (sessionId: string) => this.commit({ split: choose(this.get().split, sessionId), pickerOpen: false });
}
