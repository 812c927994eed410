// The page of a mini window: one terminal view of the tab handed over by the main
// window, under a title bar with merge, minimise, maximise and close.
import { ArrowLeftToLine, Copy, Minus, Square, X } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { closeSession, closeWindow, getPendingTab, requestMergeToMain, type TabData } from "../lib/ipc";
import { keys, useKeysOwner } from "../lib/keys";
import { currentWindow, platformOs, windowLabel } from "../shell/platform";
import { TerminalView } from "../terminal/TerminalView";
import { TerminalSettingsStore } from "../terminal/settings";

export const LOADING_TEXT = "로딩 중...";
export const MINI_TITLE_BAR_HEIGHT = 32;

export const miniTitle = (d: TabData | null): string => (d ? d.customLabel || d.label || "터미널" : LOADING_TEXT);

const tabDataOf = (d: TabData): TabData => ({
  type: d.type,
  sessionId: d.sessionId,
  label: d.label,
  customLabel: d.customLabel,
});

const DOUBLE_PRESS_MS = 300;

export function MiniWindow() {
  const mac = platformOs() === "macos";
  useKeysOwner();
  const [settings] = useState(() => new TerminalSettingsStore().get());
  const [data, setData] = useState<TabData | null>(null);
  const [tabId, setTabId] = useState<string | null>(null);
  const [buffer, setBuffer] = useState<string | undefined>();
  const [focused, setFocused] = useState(true);
  // The window's one terminal is the one in front.
  const shownSession = data?.sessionId ?? null;
  useLayoutEffect(() => keys.setFront(shownSession), [shownSession]);
  const [maximized, setMaximized] = useState(false);
  const lastPress = useRef<number | null>(null);
  // The handed-over tab while it is still on its way: a close pressed before it came
  // must still end its session, or the session would live on with no window showing it.
  // Asked for once (the back end hands it out once), from the commit that first shows
  // the window's buttons: asked from a passive effect, a close pressed before that ran
  // (a loaded machine's first moments) found nothing to end.
  const pending = useRef<Promise<TabData | null> | null>(null);

  useLayoutEffect(() => {
    if (pending.current) return;
    pending.current = getPendingTab(windowLabel()).then(
      (p) => {
        if (!p) return null;
        setData(p.tabData);
        setTabId(p.tabId);
        if (p.serializedBuffer) setBuffer(p.serializedBuffer);
        return p.tabData;
      },
      (e) => {
        console.error("pending 탭 데이터 가져오기 실패:", e);
        return null;
      },
    );
  }, []);

  useEffect(() => {
    let gone = false;
    const readMax = () => currentWindow.isMaximized().then((m) => !gone && setMaximized(m === true), () => {});
    readMax();
    const resized = currentWindow.onResized(readMax);
    const focus = currentWindow.onFocusChanged(setFocused);
    return () => {
      gone = true;
      resized();
      focus();
    };
  }, []);

  useEffect(() => {
    document.title = "Quorvel - Mini Window";
  }, []);

  const merge = async () => {
    if (!data || !tabId) return;
    try {
      await requestMergeToMain(windowLabel(), tabId, tabDataOf(data));
    } catch (e) {
      console.error("메인 창 병합 실패:", e);
    }
  };

  const close = async () => {
    const tab = data ?? (await pending.current);
    if (tab) await closeSession(tab.sessionId).catch(() => {});
    try {
      await closeWindow(windowLabel());
    } catch {
      await currentWindow.close().catch(() => {});
    }
  };

  const onTitleMouseDown = (e: React.MouseEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    const now = e.timeStamp;
    if (lastPress.current !== null && now - lastPress.current < DOUBLE_PRESS_MS) {
      lastPress.current = null;
      currentWindow.toggleMaximize().catch(() => {});
      return;
    }
    lastPress.current = now;
    currentWindow.startDragging().catch(() => {});
  };

  const btn =
    "flex h-full w-9 cursor-default items-center justify-center transition-colors duration-100 hover:bg-[var(--bg-titlebar-btn-hover,#333)]";

  return (
    <div
      data-region="miniWindow"
      className="flex h-full w-full flex-col overflow-hidden"
      style={{ background: "var(--bg-canvas, #0a0f1a)", color: "var(--text-primary, #cccccc)" }}
    >
      <header
        data-region="titleBar"
        className="flex shrink-0 items-stretch select-none"
        style={{ height: MINI_TITLE_BAR_HEIGHT, background: "var(--bg-titlebar, #1e1e1e)", borderBottom: "1px solid var(--border-subtle, transparent)" }}
      >
        {mac && <div className="shrink-0 w-[78px]" />}
        <div
          data-region="title"
          className="flex min-w-0 flex-1 items-center truncate px-3 text-[12px]"
          style={{
            color: focused ? "var(--text-titlebar, #ccc)" : "var(--text-titlebar-inactive, #888)",
          }}
          onMouseDown={onTitleMouseDown}
        >
          <span className="truncate">{miniTitle(data)}</span>
        </div>
        {!mac && (
          <div data-region="windowControls" className="flex h-full shrink-0">
            {data && (
              <button
                type="button"
                tabIndex={-1}
                title="메인 창으로 병합"
                aria-label="메인 창으로 병합"
                className="flex h-full cursor-default items-center gap-1 px-2.5 transition-colors duration-100 hover:bg-[var(--bg-titlebar-btn-hover,#333)]"
                onClick={() => void merge()}
              >
                <ArrowLeftToLine size={12} strokeWidth={1.75} />
                <span className="text-[10px]" style={{ opacity: 0.8 }}>병합</span>
              </button>
            )}
            <button type="button" tabIndex={-1} aria-label="최소화" title="최소화" className={btn} onClick={() => currentWindow.minimize().catch(() => {})}>
              <Minus size={14} strokeWidth={1.5} />
            </button>
            <button
              type="button"
              tabIndex={-1}
              aria-label={maximized ? "이전 크기로 복원" : "최대화"}
              title={maximized ? "이전 크기로 복원" : "최대화"}
              className={btn}
              onClick={() => currentWindow.toggleMaximize().catch(() => {})}
            >
              {maximized ? <Copy size={12} strokeWidth={1.5} /> : <Square size={11} strokeWidth={1.5} />}
            </button>
            <button
              type="button"
              tabIndex={-1}
              aria-label="닫기"
              title="닫기"
              className={btn + " hover:bg-[var(--bg-titlebar-close-hover,#e81123)]! hover:text-[#FFFFFF]"}
              onClick={() => void close()}
            >
              <X size={15} strokeWidth={1.5} />
            </button>
          </div>
        )}
      </header>
      <section data-region="content" className="relative min-h-0 flex-1 bg-[var(--bg-terminal)]">
        {data ? (
          <div className="absolute inset-0">
            <TerminalView sessionId={data.sessionId} settings={settings} active initialData={buffer} />
          </div>
        ) : (
          <div className="flex h-full items-center justify-center text-[13px]" style={{ opacity: 0.5 }}>
            {LOADING_TEXT}
          </div>
        )}
      </section>
    </div>
  );
}
