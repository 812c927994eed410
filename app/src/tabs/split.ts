// The split view's state and the rules that keep it consistent.
import type { SessionInfo } from "../lib/ipc";
import { displayLabel, terminalTabId, type WorkbenchTab } from "./model";

export const SPLIT_MIN = 0.2;
export const SPLIT_MAX = 0.8;

export type Pane = "left" | "right";
export interface SplitState {
  rightSessionId: string;
  focusedPane: Pane;
  splitRatio: number;
}

export const clampRatio = (r: number) => Math.min(SPLIT_MAX, Math.max(SPLIT_MIN, Number.isFinite(r) ? r : 0.5));

// The ratio for a pointer at clientX over an area starting at left, width wide.
export function ratioAt(clientX: number, left: number, width: number): number {
  return clampRatio(width > 0 ? (clientX - left) / width : 0.5);
}

export function splitSessionLabel(sessionId: string, sessions: SessionInfo[], tabs: WorkbenchTab[]): string {
  const s = sessions.find((x) => x.id === sessionId);
  if (!s) return sessionId.slice(0, 8);
  const tab = tabs.find(
    (t) => t.id === terminalTabId(sessionId) || (t.data.type === "terminal" && t.data.sessionId === sessionId),
  );
  if (tab) return displayLabel(tab);
  if (s.username && s.host) return `${s.username}@${s.host}`;
  if (s.host) return s.host;
  return sessionId.slice(0, 8);
}

export type ToggleResult = { split: SplitState | null; pickerOpen: boolean };

export function toggleSplit(
  split: SplitState | null,
  activeSession: string | null,
  sessions: SessionInfo[],
): ToggleResult {
  if (split) return { split: null, pickerOpen: false };
  const others = sessions.filter((s) => s.id !== activeSession);
  if (others.length === 0) return { split: null, pickerOpen: false };
  if (others.length === 1) return { split: { rightSessionId: others[0].id, focusedPane: "left", splitRatio: 0.5 }, pickerOpen: false };
  return { split: null, pickerOpen: true };
}

export const pickerChoices = (sessions: SessionInfo[], activeSession: string | null, split: SplitState | null) =>
  sessions.filter((s) => s.id !== activeSession && s.id !== split?.rightSessionId);

export function choose(split: SplitState | null, sessionId: string): SplitState {
  return { rightSessionId: sessionId, focusedPane: "left", splitRatio: split?.splitRatio ?? 0.5 };
}

// After the session list or the active tab changed.
export function upkeep(split: SplitState | null, activeSession: string | null, sessions: SessionInfo[]): SplitState | null {
  if (!split) return null;
  if (!sessions.some((s) => s.id === split.rightSessionId)) return null;
  if (activeSession === split.rightSessionId) {
    const other = sessions.find((s) => s.id !== activeSession);
    return other ? { ...split, rightSessionId: other.id } : null;
  }
  return split;
}
