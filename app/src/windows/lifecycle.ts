// The main window's side of mini windows and of closing: merge polling, the
// close request with its confirmation, and the layout saved on the way out.
import { useEffect, useRef, useState } from "react";
import { getPendingMerges, saveWindowCanvas, saveWindowLayout, type MergeRequest, type SessionInfo, type WindowLayout } from "../lib/ipc";
import { currentWindow, message, type CloseRequestedEvent } from "../shell/platform";
import type { WorkbenchTab } from "../tabs/model";

export const MERGE_POLL_MS = 500;
export const LAYOUT_SAVE_WAIT_MS = 1000;
export const CLOSE_TITLE = "종료 확인";
export const CLOSE_QUIT = "종료";
export const CLOSE_CANCEL = "취소";

export const closeMessage = (count: number) =>
  "활성 로컬 터미널 " + count + "개가 실행 중입니다.\n앱을 종료하시겠습니까?";

// The tab record of a merged-back tab; null for a kind this window does not take.
export function mergedTab(m: MergeRequest): WorkbenchTab | null {
  if (m.tabData?.type !== "terminal") return null;
  return {
    id: m.tabId,
    type: "terminal",
    label: m.tabData.label,
    customLabel: m.tabData.customLabel ?? undefined,
    closable: true,
    data: { type: "terminal", sessionId: m.tabData.sessionId },
  } as WorkbenchTab;
}

export const runningLocalCount = (sessions: SessionInfo[]) =>
  sessions.filter((s) => s.kind === "local" && s.status === "Running").length;

export function windowLayout(tabs: WorkbenchTab[], activeTabId: string | null, now = new Date()): WindowLayout {
  return {
    windows: [
      {
        id: "main",
        window_type: "Main",
        position: { x: 0, y: 0 },
        size: { width: 0, height: 0 },
        tabs: tabs.filter((t) => t.data.type === "terminal").map((t) => t.id),
        active_tab_id: activeTabId,
      },
    ],
    active_window_id: "main",
    saved_at: now.toISOString(),
  };
}

// Runs one call at a time, in the order asked; a failed one does not stop the next.
export function inOrder<T>(run: (value: T) => Promise<unknown>, failed: (e: unknown) => void): (value: T) => void {
  let last: Promise<unknown> = Promise.resolve();
  return (value: T) => {
    last = last.then(() => run(value)).catch(failed);
  };
}

// The windows show the applied theme's canvas before their pages draw, on this start
// and the next; each colour is handed over once. One save at a time: each writes the
// record, then paints the windows, and two in flight (the start's and a quick switch)
// could finish out of order, leaving the record or the windows with the colour before.
export function useCanvasHandover(theme: string) {
  const sent = useRef<string | null>(null);
  const [save] = useState(() => inOrder(saveWindowCanvas, (e) => console.warn("창 배경색 저장 실패:", e)));
  useEffect(() => {
    const canvas = getComputedStyle(document.documentElement).getPropertyValue("--bg-canvas").trim();
    if (!canvas || canvas === sent.current) return;
    sent.current = canvas;
    save(canvas);
  }, [theme, save]);
}

// Every 500 ms and on focus: merged-back tabs are handed to `add` in order.
export function useMergePolling(add: (tab: WorkbenchTab) => void) {
  const addRef = useRef(add);
  addRef.current = add;
  useEffect(() => {
    let gone = false;
    const poll = () => {
      getPendingMerges().then(
        (list) => {
          if (gone) return;
          for (const m of list) {
            const tab = mergedTab(m);
            if (!tab) continue;
            console.info("[탭 병합] pull:", m.tabId, tab.label);
            addRef.current(tab);
          }
        },
        () => {},
      );
    };
    const timer = setInterval(poll, MERGE_POLL_MS);
    window.addEventListener("focus", poll);
    const focus = currentWindow.onFocusChanged((f) => f && poll());
    return () => {
      gone = true;
      clearInterval(timer);
      window.removeEventListener("focus", poll);
      focus();
    };
  }, []);
}

export interface CloseState {
  sessions: SessionInfo[];
  tabs: WorkbenchTab[];
  activeTabId: string | null;
}

// Runs the whole close flow; false when the user kept the window.
export async function closeMainWindow(state: CloseState): Promise<boolean> {
  const count = runningLocalCount(state.sessions);
  if (count > 0) {
    let answer: string | null = null;
    try {
      answer = await message(closeMessage(count), {
        title: CLOSE_TITLE,
        kind: "warning",
        okLabel: CLOSE_QUIT,
        cancelLabel: CLOSE_CANCEL,
      });
    } catch (e) {
      console.warn("대화상자 실패:", e);
    }
    if (answer !== CLOSE_QUIT) return false;
  }
  const layout = windowLayout(state.tabs, state.activeTabId);
  await Promise.race([
    saveWindowLayout(layout).catch(() => {}),
    new Promise((resolve) => setTimeout(resolve, LAYOUT_SAVE_WAIT_MS)),
  ]);
  await currentWindow.destroy().catch((e) => console.warn("창 닫기 실패:", e));
  return true;
}

// Close requests, one flow at a time. One that comes while a flow runs is run after it,
// once that flow has kept the window: a close pressed right after "취소" can reach the page
// before the dialog's answer does, and dropping it lost the user's click.
export function closeRequestHandler(flow: () => Promise<boolean>) {
  let busy = false;
  let again = false;
  return async (event: CloseRequestedEvent) => {
    event.preventDefault();
    if (busy) {
      again = true;
      return;
    }
    busy = true;
    try {
      do {
        again = false;
        if (await flow()) return;
      } while (again);
    } finally {
      busy = false;
    }
  };
}

// Every close request of the main window is held for the flow above.
export function useCloseRequest(state: () => CloseState) {
  const stateRef = useRef(state);
  stateRef.current = state;
  useEffect(() => currentWindow.onCloseRequested(closeRequestHandler(() => closeMainWindow(stateRef.current()))), []);
}
