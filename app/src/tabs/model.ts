// The main window's tab list: pure operations over an immutable state.
import type { SessionInfo } from "../lib/ipc";

export const CUSTOM_LABELS_KEY = "quorvel:tab-custom-labels";
export const CUSTOM_LABELS_MAX = 200;
export const SETTINGS_TAB_ID = "settings";
export const SETTINGS_LABEL = "설정";

export type FileType = "markdown" | "image" | "svg" | "pdf" | "text" | "binary";

export type TabData =
  | { type: "terminal"; sessionId: string }
  | { type: "file-viewer"; sessionId: string; remotePath: string; fileType: FileType }
  | { type: "settings"; section?: string };

export interface WorkbenchTab {
  id: string;
  type: TabData["type"];
  label: string;
  customLabel?: string;
  closable: boolean;
  dirty?: boolean;
  data: TabData;
}

export interface TabListState {
  tabs: WorkbenchTab[];
  activeTabId: string | null;
  seen: readonly string[];
}

export const EMPTY_TABS: TabListState = { tabs: [], activeTabId: null, seen: [] };

export type CustomLabels = Record<string, string>;

export const terminalTabId = (sessionId: string) => "terminal-" + sessionId;

export function sessionTabLabel(s: Pick<SessionInfo, "kind" | "host" | "username">): string {
  return s.kind === "local" ? "Local: " + s.host : `${s.username}@${s.host}`;
}

export function terminalTab(s: SessionInfo, labels: CustomLabels): WorkbenchTab {
  const custom = labels[s.id];
  return {
    id: terminalTabId(s.id),
    type: "terminal",
    label: sessionTabLabel(s),
    ...(custom ? { customLabel: custom } : {}),
    closable: true,
    data: { type: "terminal", sessionId: s.id },
  };
}

export const tabSessionId = (t: WorkbenchTab | undefined): string | null =>
  t && t.data.type !== "settings" ? t.data.sessionId : null;

export const displayLabel = (t: WorkbenchTab) => t.customLabel || t.label;

export const activeTab = (s: TabListState) => s.tabs.find((t) => t.id === s.activeTabId);

export function activeSessionId(s: TabListState): string | null {
  const t = activeTab(s);
  return t?.data.type === "terminal" ? t.data.sessionId : null;
}

// An active id that names no listed tab falls back to the last tab.
function withValidActive(s: TabListState): TabListState {
  if (s.activeTabId !== null && s.tabs.some((t) => t.id === s.activeTabId)) return s;
  return { ...s, activeTabId: s.tabs.at(-1)?.id ?? null };
}

// `created`: the session the page has just created. Only its tab takes the front,
// wherever the list puts it; a session that shows up otherwise (another window made
// it) gets its tab behind the one the user is in.
export function syncWithSessions(
  s: TabListState,
  sessions: SessionInfo[],
  labels: CustomLabels,
  created: string | null = null,
): TabListState {
  const listed = new Set(sessions.map((x) => x.id));
  const seen = new Set(s.seen);
  let tabs = s.tabs.filter((t) => t.data.type !== "terminal" || listed.has(t.data.sessionId));
  let activeTabId = s.activeTabId;
  for (const session of sessions) {
    if (seen.has(session.id)) continue;
    const id = terminalTabId(session.id);
    if (tabs.some((t) => t.data.type === "terminal" && t.data.sessionId === session.id)) continue;
    tabs = [...tabs, terminalTab(session, labels)];
    if (session.id === created) activeTabId = id;
  }
  return withValidActive({ tabs, activeTabId, seen: sessions.map((x) => x.id) });
}

export const setActiveTabId = (s: TabListState, id: string): TabListState => withValidActive({ ...s, activeTabId: id });

const lastComponent = (path: string) => path.split("/").filter((p) => p !== "").at(-1) ?? path;

export function openFileTab(
  s: TabListState,
  sessionId: string,
  remotePath: string,
  fileTypeFor: (name: string) => FileType,
): TabListState {
  const id = `file-${sessionId}-${remotePath}`;
  if (s.tabs.some((t) => t.id === id)) return { ...s, activeTabId: id };
  const label = lastComponent(remotePath);
  const tab: WorkbenchTab = {
    id,
    type: "file-viewer",
    label,
    closable: true,
    data: { type: "file-viewer", sessionId, remotePath, fileType: fileTypeFor(label) },
  };
  return { ...s, tabs: [...s.tabs, tab], activeTabId: id };
}

export function openSettingsTab(s: TabListState, section?: string): TabListState {
  const data: TabData = section === undefined ? { type: "settings" } : { type: "settings", section };
  const listed = s.tabs.some((t) => t.id === SETTINGS_TAB_ID);
  const tabs = listed
    ? s.tabs.map((t) => (t.id === SETTINGS_TAB_ID ? { ...t, data } : t))
    : [...s.tabs, { id: SETTINGS_TAB_ID, type: "settings" as const, label: SETTINGS_LABEL, closable: true, data }];
  return { ...s, tabs, activeTabId: SETTINGS_TAB_ID };
}

export const closeTab = (s: TabListState, id: string): TabListState =>
  withValidActive({ ...s, tabs: s.tabs.filter((t) => t.id !== id) });

export const removeTabSilently = closeTab;

export const setTabDirty = (s: TabListState, id: string, dirty: boolean): TabListState => ({
  ...s,
  tabs: s.tabs.map((t) => (t.id === id ? { ...t, dirty } : t)),
});

export function renameTab(
  s: TabListState,
  labels: CustomLabels,
  id: string,
  text: string,
): { state: TabListState; labels: CustomLabels; labelsChanged: boolean } {
  const tab = s.tabs.find((t) => t.id === id);
  if (!tab) return { state: s, labels, labelsChanged: false };
  const tabs = s.tabs.map((t) => {
    if (t.id !== id) return t;
    const { customLabel: _old, ...rest } = t;
    return text === "" ? rest : { ...rest, customLabel: text };
  });
  if (tab.data.type !== "terminal") return { state: { ...s, tabs }, labels, labelsChanged: false };
  const sid = tab.data.sessionId;
  const trimmed = text.trim();
  const next = { ...labels };
  if (trimmed === "") delete next[sid];
  else next[sid] = trimmed;
  return { state: { ...s, tabs }, labels: next, labelsChanged: true };
}

// What the strip's rename field commits: the trimmed text, or nothing when
// it is blank (the name stays).
export function renameText(input: string): string | null {
  const t = input.trim();
  return t === "" ? null : t;
}

export function addExternalTab(s: TabListState, tab: WorkbenchTab, activate = true): TabListState {
  if (s.tabs.some((t) => t.id === tab.id)) return s;
  return { ...s, tabs: [...s.tabs, tab], activeTabId: activate ? tab.id : s.activeTabId };
}

// Next (+1) or previous (-1) tab in strip order, wrapping at the ends.
export function switchTab(s: TabListState, direction: 1 | -1): TabListState {
  if (s.tabs.length < 2) return s;
  const i = s.tabs.findIndex((t) => t.id === s.activeTabId);
  const n = s.tabs.length;
  const j = i < 0 ? 0 : (i + direction + n) % n;
  return { ...s, activeTabId: s.tabs[j].id };
}

type Store = Pick<Storage, "getItem" | "setItem">;

export function loadCustomLabels(storage: Store | undefined): CustomLabels {
  try {
    const text = storage?.getItem(CUSTOM_LABELS_KEY);
    if (text == null) return {};
    const v: unknown = JSON.parse(text);
    if (v === null || typeof v !== "object" || Array.isArray(v)) return {};
    const out: CustomLabels = {};
    for (const [k, label] of Object.entries(v)) if (typeof label === "string") out[k] = label;
    return out;
  } catch {
    return {};
  }
}

// The last CUSTOM_LABELS_MAX entries in key order; a failure is ignored.
export function saveCustomLabels(storage: Store | undefined, labels: CustomLabels): CustomLabels {
  const entries = Object.entries(labels);
  const kept = Object.fromEntries(entries.slice(Math.max(0, entries.length - CUSTOM_LABELS_MAX)));
  try {
    storage?.setItem(CUSTOM_LABELS_KEY, JSON.stringify(kept));
  } catch {
    // the labels stay in memory
  }
  return kept;
}
