// The main window's page: lays the workbench out, holds the page-wide state
// the panels share and wires the stores, dialogs and terminal views together.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  createForward,
  createMiniWindow,
  saveWindowCanvas,
  writeSession,
  type LocalProfile,
  type SessionProfile,
  type SessionProfileInput,
} from "../lib/ipc";
import { shallowEqual, useStore } from "../lib/store";
import { AgentBridgeSection, useApprovals } from "../agent/hub";
import { SessionInfoPanel } from "../agent/RightPanels";
import { McpDialogSection, McpSection, useMcpHub } from "../mcp/hub";
import { sessionDisplayLabel } from "../ports/labels";
import { PortsSection, usePortsHub } from "../ports/hub";
import { PortForwardDialog } from "../ports/PortForwardDialog";
import { activeForwards } from "../ports/stores";
import { runningCount } from "../mcp/store";
import { FileExplorerPanel } from "../files/FileExplorerPanel";
import { DownloadDialog, ScreenshotMenu, TransferToasts } from "../files/TransferViews";
import { TransferStore } from "../files/transfers";
import { pasteTargetFor } from "../terminal/pasteTargets";
import { DROP_REFUSED, dropLine } from "../terminal/quoting";
import { fileTypeForName } from "../viewer/fileType";
import { FileViewer } from "../viewer/FileViewer";
import { terminalSizeFor } from "../sessions/connect";
import { ConnectionDialog } from "../sessions/ConnectionDialog";
import { LocalProfilesDialog, SavedProfilesDialog } from "../sessions/ProfileDialogs";
import { SessionList } from "../sessions/SessionList";
import { SessionsStore, type SessionRequest } from "../sessions/store";
import { EMPTY_CONTENT_TEXT, Frame } from "../shell/Frame";
import { currentWindow, message, platformOs } from "../shell/platform";
import { logSavedLayout } from "../shell/startup";
import { CommandPalette } from "../palette/CommandPalette";
import type { WorkbenchActions } from "../palette/commands";
import { MenuBar } from "../palette/MenuBar";
import { useShortcuts } from "../palette/useShortcuts";
import { AboutBox } from "../settings/AboutBox";
import { SettingsPage } from "../settings/SettingsPage";
import { UpdateDialog } from "../updates/UpdateDialog";
import { useUpdates } from "../updates/updates";
import { useCloseRequest, useMergePolling } from "../windows/lifecycle";
import {
  EMPTY_TABS,
  addExternalTab,
  activeSessionId as activeTabSession,
  activeTab as activeTabOf,
  closeTab,
  displayLabel,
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
  tabSessionId,
  SETTINGS_TAB_ID,
  type TabListState,
  type WorkbenchTab,
} from "../tabs/model";
import { PaneHeader, SessionPicker, SplitDivider, paneStyle } from "../tabs/SplitView";
import { choose, clampRatio, pickerChoices, splitSessionLabel, toggleSplit, upkeep, type Pane, type SplitState } from "../tabs/split";
import { TabStrip } from "../tabs/TabStrip";
import { MINI_WINDOW_SIZE, miniWindowPosition } from "../tabs/tearoff";
import { TerminalView, type SerializeHolder, type TerminalViewProps } from "../terminal/TerminalView";
import { TerminalSettingsStore } from "../terminal/settings";
import { ActivityBar, EdgeZones, RightToggle, SessionNotices, StatusBar, WindowControls, useTitleBarDrag } from "./chrome";
import {
  createDebouncedSaver,
  loadWorkbenchState,
  resetLeftSidebarWidth,
  resetRightSidebarWidth,
  resizeLeftSidebar,
  resizeRightSidebar,
  openRightSidebar,
  setActivePanel,
  toggleLeftSidebar,
  toggleRightSidebar,
  type PanelId,
  type WorkbenchState,
} from "./state";

export const UNSAVED_TITLE = "저장하지 않은 변경사항";
export const UNSAVED_TEXT = "파일에 저장하지 않은 변경사항이 있습니다. 닫으시겠습니까?";

const storage = (): Storage | undefined => {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
};

// Resizer drags pass the movement since the previous event.
function useResizer(onDelta: (dx: number) => void, onReset: () => void, sign: 1 | -1) {
  return {
    onMouseDown: (e: React.MouseEvent) => {
      if (e.button !== 0) return;
      e.preventDefault();
      let prev = e.clientX;
      const body = document.body.style;
      const saved = [body.cursor, body.userSelect];
      body.cursor = "col-resize";
      body.userSelect = "none";
      const move = (m: MouseEvent) => {
        onDelta(sign * (m.clientX - prev));
        prev = m.clientX;
      };
      const up = () => {
        [body.cursor, body.userSelect] = saved;
        window.removeEventListener("mousemove", move);
        window.removeEventListener("mouseup", up);
      };
      window.addEventListener("mousemove", move);
      window.addEventListener("mouseup", up);
    },
    onDoubleClick: onReset,
  };
}

// The views that show the settings read them here, so a change of them renders
// these and not the whole page.
function SettingsTerminal({ settingsStore, ...props }: Omit<TerminalViewProps, "settings"> & { settingsStore: TerminalSettingsStore }) {
  return <TerminalView {...props} settings={useStore(settingsStore)} />;
}

function SettingsTab({ settingsStore, initialSection }: { settingsStore: TerminalSettingsStore; initialSection?: string }) {
  const settings = useStore(settingsStore);
  return (
    <SettingsPage
      settings={settings}
      updateSettings={settingsStore.updateSettings}
      resetSettings={settingsStore.resetSettings}
      initialSection={initialSection}
    />
  );
}

export function Workbench() {
  const os = platformOs();
  const [settingsStore] = useState(() => new TerminalSettingsStore());
  const theme = useStore(settingsStore, (s) => s.theme);
  // The windows show the applied theme's canvas before their pages draw, on this start
  // and the next; each colour is handed over once.
  const sentCanvas = useRef<string | null>(null);
  useEffect(() => {
    const canvas = getComputedStyle(document.documentElement).getPropertyValue("--bg-canvas").trim();
    if (!canvas || canvas === sentCanvas.current) return;
    sentCanvas.current = canvas;
    saveWindowCanvas(canvas).catch((e) => console.warn("창 배경색 저장 실패:", e));
  }, [theme]);

  const [wb, setWb] = useState<WorkbenchState>(() => loadWorkbenchState(storage()));
  const saver = useMemo(() => createDebouncedSaver(storage()), []);
  const loaded = useRef(true);
  useEffect(() => {
    if (loaded.current) {
      loaded.current = false;
      return;
    }
    saver(wb);
  }, [wb, saver]);

  const [store] = useState(() => new SessionsStore());
  useEffect(() => {
    void store.start();
    return () => store.stop();
  }, [store]);
  const sessions = useStore(store, (s) => s.sessions);
  const created = useStore(store, (s) => s.createdSessionId);

  const [labels, setLabels] = useState(() => loadCustomLabels(storage()));
  const labelsRef = useRef(labels);
  labelsRef.current = labels;
  const [tabs, setTabs] = useState<TabListState>(EMPTY_TABS);
  useEffect(() => setTabs((t) => syncWithSessions(t, sessions, labelsRef.current, created)), [sessions]); // eslint-disable-line react-hooks/exhaustive-deps

  const active = activeTabOf(tabs);
  const activeSession = activeTabSession(tabs);
  const settingsActive = tabs.activeTabId === SETTINGS_TAB_ID;

  // The session files are browsed and opened in: the active tab's (a
  // terminal or a file viewer), else the last listed one.
  const fileSession = tabSessionId(active) ?? sessions.at(-1)?.id ?? null;

  const [transfers] = useState(
    () =>
      new TransferStore({
        // An uploaded file's path, quoted, at its own session's prompt.
        typePath: (sessionId, remotePath) => {
          const line = dropLine([remotePath]);
          if (!line.ok) {
            store.notify("warning", DROP_REFUSED + JSON.stringify(remotePath));
            return;
          }
          const paste = pasteTargetFor(sessionId);
          if (paste) paste(line.text + " ");
          else writeSession(sessionId, line.text + " ").catch(() => {});
        },
      }),
  );
  useEffect(() => {
    transfers.start();
    return () => transfers.stop();
  }, [transfers]);
  useEffect(() => transfers.setActiveSession(activeSession), [transfers, activeSession]);
  const [downloadOpen, setDownloadOpen] = useState(false);
  const [screenshotOpen, setScreenshotOpen] = useState(false);
  const download = (sessionId: string | null, path?: string) => {
    if (path === undefined) setDownloadOpen(true);
    else if (sessionId) void transfers.startDownload(sessionId, path);
  };
  const openFile = (path: string) => {
    if (fileSession) setTabs((t) => openFileTab(t, fileSession, path, fileTypeForName));
  };

  const [split, setSplit] = useState<SplitState | null>(null);
  const [pickerOpen, setPickerOpen] = useState(false);
  useEffect(() => setSplit((s) => upkeep(s, activeSession, sessions)), [sessions, activeSession]);

  // Page-wide state that is not stored.
  const serializers = useRef(new Map<string, SerializeHolder>());
  const cwd = useRef(new Map<string, string>());
  const [cwds, setCwds] = useState<Record<string, string>>({});
  const holder = (id: string) => {
    let h = serializers.current.get(id);
    if (!h) serializers.current.set(id, (h = { current: null }));
    return h;
  };
  useEffect(() => {
    const listed = new Set(sessions.map((s) => s.id));
    for (const id of [...serializers.current.keys()]) if (!listed.has(id)) serializers.current.delete(id);
  }, [sessions]);
  const [profileVersion, setProfileVersion] = useState(0);
  const [termSize, setTermSize] = useState<{ cols: number; rows: number } | null>(null);
  const [focused, setFocused] = useState(true);

  const [connectOpen, setConnectOpen] = useState(false);
  const [prefill, setPrefill] = useState<SessionProfile | null>(null);
  const [profilesOpen, setProfilesOpen] = useState(false);
  const [localProfilesOpen, setLocalProfilesOpen] = useState(false);

  const contentRef = useRef<HTMLDivElement>(null);
  const measure = () => {
    const r = contentRef.current?.getBoundingClientRect();
    return r && r.width > 0 && r.height > 0 ? terminalSizeFor(r.width, r.height) : null;
  };

  // Start-up.
  useEffect(() => {
    void logSavedLayout();
    const onFocus = () => setFocused(true);
    const onBlur = () => setFocused(false);
    window.addEventListener("focus", onFocus);
    window.addEventListener("blur", onBlur);
    const focusEvents = currentWindow.onFocusChanged(setFocused);
    // The page is never reloaded and shows no browser menu. Only the
    // browser's action is dropped: a terminal still gets Ctrl+R (the shell's
    // history search).
    const noMenu = (e: Event) => e.preventDefault();
    const noReload = (e: KeyboardEvent) => {
      if (e.key === "F5" || (e.ctrlKey && !e.altKey && e.key.toLowerCase() === "r")) e.preventDefault();
    };
    document.addEventListener("contextmenu", noMenu);
    window.addEventListener("keydown", noReload, true);
    return () => {
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("blur", onBlur);
      focusEvents();
      document.removeEventListener("contextmenu", noMenu);
      window.removeEventListener("keydown", noReload, true);
    };
  }, []);

  const connect = useCallback(
    async (request: Omit<SessionRequest, "cols" | "rows">, profile: SessionProfileInput | null) => {
      setTabs((t) => closeTab(t, SETTINGS_TAB_ID));
      if (profile) setProfileVersion((v) => v + 1);
      const size = measure() ?? terminalSizeFor(0, 0);
      let id: string;
      try {
        id = await store.connect({ ...request, ...size } as SessionRequest);
      } catch {
        return;
      }
      for (const r of profile?.auto_forwards ?? []) {
        try {
          await createForward(id, r.local_port, r.remote_host, r.remote_port, "fallback_next");
        } catch (e) {
          console.warn("Auto-forward failed:", e);
        }
      }
    },
    [store],
  );

  const connectLocal = useCallback(
    (profile?: LocalProfile) => {
      const size = measure() ?? { cols: 80, rows: 24 };
      store
        .connectLocal({
          ...size,
          shellPath: profile?.shell_path ?? undefined,
          workingDir: profile?.working_directory ?? undefined,
          envOverrides: profile?.env_overrides,
        })
        .catch(() => {});
    },
    [store],
  );

  const openConnect = (p: SessionProfile | null) => {
    setPrefill(p);
    setConnectOpen(true);
  };

  const requestClose = async (id: string) => {
    const tab = tabs.tabs.find((t) => t.id === id);
    if (!tab) return;
    if (tab.data.type === "file-viewer" && tab.dirty) {
      let answer: string | null;
      try {
        answer = await message(UNSAVED_TEXT, { title: UNSAVED_TITLE, kind: "warning", okLabel: "저장 안 함", cancelLabel: "취소" });
      } catch (e) {
        console.warn("대화상자 실패:", e);
        return;
      }
      if (answer === "저장 안 함") setTabs((t) => closeTab(t, id));
      return;
    }
    if (tab.data.type === "terminal") {
      store.disconnect(tab.data.sessionId).catch(() => {});
      return;
    }
    setTabs((t) => closeTab(t, id));
  };

  const rename = (id: string, text: string) => {
    const r = renameTab(tabs, labels, id, text);
    setTabs(r.state);
    if (r.labelsChanged) setLabels(saveCustomLabels(storage(), r.labels));
  };

  const tearOff = async (tab: WorkbenchTab, screenX: number, screenY: number) => {
    if (tab.data.type !== "terminal") return;
    const sid = tab.data.sessionId;
    try {
      await createMiniWindow(
        tab.id,
        { type: "terminal", sessionId: sid, label: tab.label, customLabel: tab.customLabel },
        miniWindowPosition(screenX, screenY),
        MINI_WINDOW_SIZE,
        serializers.current.get(sid)?.current?.() ?? undefined,
      );
      setTabs((t) => removeTabSilently(t, tab.id));
    } catch (e) {
      console.error("탭 분리 실패:", e);
    }
  };

  const selectSession = (id: string) => {
    const tab = tabs.tabs.find((t) => t.data.type === "terminal" && t.data.sessionId === id);
    if (tab) setTabs((t) => setActiveTabId(t, tab.id));
  };

  // The page reads only the counts it shows; the panels read the stores themselves.
  const mcp = useMcpHub(sessions);
  const mcpCount = useStore(mcp, (s) => runningCount(s.servers), shallowEqual);
  const mcpForwardCount = useStore(mcp, (s) => s.forwarded.length);
  const relayRunning = useStore(mcp, (s) => s.relayStatus.running);
  const ports = usePortsHub(sessions);
  const forwardCount = useStore(ports.forwardStore, (list) => activeForwards(list).length);
  const approvals = useApprovals(() => setWb(openRightSidebar));
  const pendingCount = useStore(approvals, (s) => s.pending.length);
  const infoCollapsed = useStore(approvals, (s) => s.infoCollapsed);

  const doToggleSplit = useCallback(() => {
    const r = toggleSplit(split, activeSession, sessions);
    setSplit(r.split);
    setPickerOpen(r.pickerOpen);
  }, [split, activeSession, sessions]);

  const labelMap = useMemo(() => {
    const m: Record<string, string> = {};
    for (const t of tabs.tabs) if (t.data.type === "terminal") m[t.data.sessionId] = displayLabel(t);
    return m;
  }, [tabs.tabs]);
  // Only the labels the user gave, for the panels that name sessions by user@host otherwise.
  const customLabelMap = useMemo(() => {
    const m: Record<string, string> = {};
    for (const t of tabs.tabs) if (t.data.type === "terminal" && t.customLabel) m[t.data.sessionId] = t.customLabel;
    return m;
  }, [tabs.tabs]);
  const labelOf = (id: string) => splitSessionLabel(id, sessions, tabs.tabs);

  const leftResizer = useResizer(
    (dx) => setWb((s) => resizeLeftSidebar(s, dx)),
    () => setWb(resetLeftSidebarWidth),
    1,
  );
  const rightResizer = useResizer(
    (dx) => setWb((s) => resizeRightSidebar(s, dx)),
    () => setWb(resetRightSidebarWidth),
    -1,
  );
  const titleDrag = useTitleBarDrag();
  const openPanel = (id: PanelId) => setWb((s) => (s.activePanel === id && s.leftSidebarOpen ? s : setActivePanel(s, id)));

  const [paletteOpen, setPaletteOpen] = useState(false);
  // The palette's search goes to the terminal that was active when it was handed
  // over, and stays with that one: no other view opens its bar for it.
  const [search, setSearch] = useState<{ query: string; sessionId: string } | null>(null);
  const handSearch = (query: string) =>
    setSearch(query === "" || activeSession === null ? null : { query, sessionId: activeSession });
  const [aboutOpen, setAboutOpen] = useState(false);
  const [updateOpen, setUpdateOpen] = useState(false);
  const updates = useUpdates(() => setUpdateOpen(true));

  useMergePolling((tab) => setTabs((t) => (t.tabs.some((x) => x.id === tab.id) ? setActiveTabId(t, tab.id) : addExternalTab(t, tab))));
  useCloseRequest(() => ({ sessions, tabs: tabs.tabs, activeTabId: tabs.activeTabId }));

  const actions: WorkbenchActions = {
    togglePalette: () => setPaletteOpen((o) => !o),
    openProfiles: () => setProfilesOpen(true),
    openLocalProfiles: () => setLocalProfilesOpen(true),
    toggleLeftSidebar: () => setWb(toggleLeftSidebar),
    toggleRightSidebar: () => setWb(toggleRightSidebar),
    openConnect: () => openConnect(null),
    closeTab: () => {
      if (tabs.activeTabId) void requestClose(tabs.activeTabId);
    },
    switchTab: (d) => setTabs((t) => switchTab(t, d === "next" ? 1 : -1)),
    openScreenshot: () => setScreenshotOpen(true),
    openPortForward: ports.openDialog,
    openDownload: () => {
      if (activeSession) setDownloadOpen(true);
    },
    openSettings: (section) => setTabs((t) => openSettingsTab(t, section)),
    toggleSplit: doToggleSplit,
    switchSplitFocus: split ? (pane) => setSplit((cur) => (cur ? { ...cur, focusedPane: pane } : cur)) : undefined,
    toggleTheme: () => settingsStore.updateSettings({ theme: settingsStore.get().theme === "dark" ? "light" : "dark" }),
    openAbout: () => setAboutOpen(true),
    closeWindow: () => void currentWindow.close().catch(() => {}),
  };
  useShortcuts(actions, split !== null, os);

  const activeInfo = sessions.find((s) => s.id === (activeSession ?? tabSessionId(active)));
  const terminalActive = active?.data.type === "terminal";
  // The session in the right pane, while the active terminal is split.
  const splitRight =
    split && terminalActive && activeSession !== null ? sessions.find((x) => x.id === split.rightSessionId) : undefined;

  // The keyboard follows the focused pane; a view shown in the other pane takes
  // the focus as it appears, so it is handed back after that.
  const focusedPane = splitRight ? split?.focusedPane : undefined;
  useEffect(() => {
    if (!focusedPane) return;
    const focus = () =>
      contentRef.current?.querySelector<HTMLElement>(`[data-pane="${focusedPane}"] .xterm-helper-textarea`)?.focus({ preventScroll: true });
    // At once, so the next key goes to that pane, and again once the views have settled.
    focus();
    let frame = 0;
    let left = 4;
    const step = () => {
      if (--left > 0) frame = requestAnimationFrame(step);
      else focus();
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [focusedPane, splitRight?.id, activeSession]);
  // With a tab in front that has no session (the settings page), the status bar
  // keeps showing the session that was in front before it, with that terminal's
  // own size, instead of "끊김" and the size some other view reported last.
  const frontSession = useRef<string | null>(null);
  const sizes = useRef(new Map<string, { cols: number; rows: number }>());
  if (activeInfo) frontSession.current = activeInfo.id;
  const statusInfo = activeInfo ?? (active?.data.type === "settings" ? sessions.find((s) => s.id === frontSession.current) : undefined);
  useEffect(() => {
    const listed = new Set(sessions.map((s) => s.id));
    for (const id of [...sizes.current.keys()]) if (!listed.has(id)) sizes.current.delete(id);
  }, [sessions]);
  const statusSize = statusInfo ? (sizes.current.get(statusInfo.id) ?? (activeInfo ? termSize : null)) : termSize;

  const content = (
      <div ref={contentRef} className="absolute inset-0" data-contents>
        {sessions.map((s) => {
          const visible = terminalActive && activeSession === s.id;
          // One view per session for as long as it is listed, whatever the layout: the
          // split only moves the views, so each keeps its screen and scrollback.
          const pane: Pane | null = splitRight ? (visible ? "left" : s.id === splitRight.id ? "right" : null) : null;
          const shown = visible || pane !== null;
          return (
            <div
              key={s.id}
              data-terminal={s.id}
              data-pane={pane ?? undefined}
              className="absolute flex flex-col"
              style={{
                ...(pane && split ? paneStyle(pane, split.splitRatio) : { inset: 0 }),
                opacity: shown ? 1 : 0,
                zIndex: shown ? 2 : 1,
                pointerEvents: shown ? "auto" : "none",
                // A view behind another keeps its size but lies outside the window, so its
                // emulator draws nothing while it is not seen (it redraws when shown): a
                // flood in a tab behind costs no frames of the one in front.
                transform: shown ? undefined : "translateX(-200vw)",
              }}
              onMouseDown={pane ? () => setSplit((cur) => (cur ? { ...cur, focusedPane: pane } : cur)) : undefined}
            >
              {pane && split && (
                <PaneHeader
                  label={labelOf(s.id)}
                  focused={split.focusedPane === pane}
                  right={pane === "right"}
                  onPick={() => setPickerOpen(true)}
                />
              )}
              <div className="relative min-h-0 flex-1">
                <SettingsTerminal
                  sessionId={s.id}
                  settingsStore={settingsStore}
                  active={shown}
                  onResize={
                    visible
                      ? (size) => {
                          sizes.current.set(s.id, size);
                          setTermSize(size);
                        }
                      : undefined
                  }
                  serializeRef={holder(s.id)}
                  onCwdChange={(dir) => {
                    cwd.current.set(s.id, dir);
                    setCwds((m) => (m[s.id] === dir ? m : { ...m, [s.id]: dir }));
                  }}
                  externalSearchQuery={search?.sessionId === s.id ? search.query : undefined}
                  onSearchClose={() => setSearch((x) => (x?.sessionId === s.id ? null : x))}
                  sessionKind={s.kind === "local" ? "local" : "ssh"}
                />
              </div>
            </div>
          );
        })}
        {split && splitRight && (
          <SplitDivider split={split} onRatio={(r) => setSplit((cur) => (cur ? { ...cur, splitRatio: clampRatio(r) } : cur))} />
        )}
        {tabs.tabs.map((t) =>
          t.data.type === "file-viewer" ? (
            <div
              key={t.id}
              data-file-tab={t.id}
              className="absolute inset-0"
              style={{ zIndex: t.id === tabs.activeTabId ? 3 : 0, visibility: t.id === tabs.activeTabId ? "visible" : "hidden" }}
            >
              <FileViewer
                sessionId={t.data.sessionId}
                remotePath={t.data.remotePath}
                fileType={t.data.fileType}
                active={t.id === tabs.activeTabId}
                onDirtyChange={(d) => setTabs((cur) => setTabDirty(cur, t.id, d))}
                onDownload={(path) => download((t.data as { sessionId: string }).sessionId, path)}
              />
            </div>
          ) : null,
        )}
        {tabs.tabs.length === 0 && (
          <div className="absolute inset-0 z-10 flex items-center justify-center bg-[var(--bg-terminal)] text-[var(--text-tertiary)]">
            {EMPTY_CONTENT_TEXT}
          </div>
        )}
        {settingsActive && (
          <div className="absolute inset-0 z-10">
            <SettingsTab settingsStore={settingsStore} initialSection={active?.data.type === "settings" ? active.data.section : undefined} />
          </div>
        )}
        {pickerOpen && (
          <SessionPicker
            choices={pickerChoices(sessions, activeSession, split)}
            labelOf={labelOf}
            onChoose={(id) => {
              setSplit((cur) => choose(cur, id));
              setPickerOpen(false);
            }}
            onClose={() => setPickerOpen(false)}
          />
        )}
      </div>
    );

  return (
    <Frame
      os={os}
      focused={focused}
      onTitleBarMouseDown={titleDrag}
      leftSidebarOpen={wb.leftSidebarOpen}
      leftSidebarWidth={wb.leftSidebarWidth}
      rightSidebarOpen={wb.rightSidebarOpen}
      rightSidebarWidth={wb.rightSidebarWidth}
      leftResizerProps={leftResizer}
      rightResizerProps={rightResizer}
      windowControls={<WindowControls />}
      menuBar={<MenuBar theme={theme} actions={actions} />}
      palette={<CommandPalette open={paletteOpen} onOpenChange={setPaletteOpen} actions={actions} onSearch={handSearch} />}
      activityBar={
        <ActivityBar
          activePanel={wb.activePanel}
          open={wb.leftSidebarOpen}
          onSelect={(id) => setWb((s) => setActivePanel(s, id))}
          onSettings={() => setTabs((t) => openSettingsTab(t))}
        />
      }
      leftSidebar={
        wb.activePanel === "sessions" ? (
          <SessionList
            sessions={sessions}
            activeSessionId={activeSession}
            onSelect={selectSession}
            onNewSession={() => openConnect(null)}
            onNewLocalSession={() => connectLocal()}
            onConnectProfile={(p) => openConnect(p)}
            onConnectLocalProfile={(p) => connectLocal(p)}
            profileVersion={profileVersion}
            sessionLabels={labelMap}
          />
        ) : wb.activePanel === "explorer" ? (
          <FileExplorerPanel
            sessionId={fileSession}
            externalCwd={fileSession ? (cwds[fileSession] ?? null) : null}
            onDownload={(path) => download(fileSession, path)}
            onOpenFile={openFile}
            onScreenshot={() => setScreenshotOpen(true)}
          />
        ) : wb.activePanel === "mcp" ? (
          <McpSection store={mcp} sessions={sessions} sessionLabels={labelMap} showSession={selectSession} />
        ) : wb.activePanel === "ports" ? (
          <PortsSection ports={ports} sessions={sessions} activeSessionId={activeSession} sessionLabels={customLabelMap} />
        ) : (
          <div data-panel={wb.activePanel} />
        )
      }
      tabs={
        <TabStrip
          tabs={tabs.tabs}
          activeTabId={tabs.activeTabId}
          onSelect={(id) => setTabs((t) => setActiveTabId(t, id))}
          onClose={(id) => void requestClose(id)}
          onRename={rename}
          onTearOff={(tab, x, y) => void tearOff(tab, x, y)}
        />
      }
      content={content}
      rightToggle={<RightToggle open={wb.rightSidebarOpen} onToggle={() => setWb(toggleRightSidebar)} />}
      rightSidebar={
        <div className="flex h-full flex-col" data-panel="right">
          <AgentBridgeSection store={approvals} mcp={mcp} sessionLabel={(id) => sessionDisplayLabel(sessions, id, labelMap)} />
          <SessionInfoPanel
            collapsed={infoCollapsed}
            onToggleCollapse={approvals.toggleInfo}
            session={terminalActive ? activeInfo : undefined}
            forwardCount={forwardCount}
            mcpForwardCount={mcpForwardCount}
            mcpRelayActive={relayRunning}
            terminalSize={termSize}
          />
        </div>
      }
      statusBarConnected={statusInfo?.status === "Running"}
      statusBar={
        <StatusBar
          session={statusInfo}
          size={statusSize}
          forwardCount={forwardCount}
          pendingCount={pendingCount}
          mcpRunning={mcpCount.running}
          mcpTotal={mcpCount.total}
          onSessions={() => openPanel("sessions")}
          onPorts={() => openPanel("ports")}
          onMcp={() => openPanel("mcp")}
          onToggleRight={() => setWb(toggleRightSidebar)}
          onUpdate={updates.state.available ? () => setUpdateOpen(true) : undefined}
        />
      }
      overlay={
        <>
          <EdgeZones />
          <SessionNotices store={store} />
          <ConnectionDialog
            open={connectOpen}
            prefill={prefill}
            onClose={() => setConnectOpen(false)}
            onConnect={(req, profile) => void connect(req as Omit<SessionRequest, "cols" | "rows">, profile)}
            onOpenProfiles={() => setProfilesOpen(true)}
          />
          <SavedProfilesDialog
            open={profilesOpen}
            onClose={() => setProfilesOpen(false)}
            onSelectProfile={(p) => openConnect(p)}
            onChanged={() => setProfileVersion((v) => v + 1)}
          />
          <AboutBox open={aboutOpen} onClose={() => setAboutOpen(false)} />
          <UpdateDialog
            open={updateOpen && updates.state.available}
            state={updates.state}
            onInstall={() => void updates.install()}
            onDismiss={() => {
              setUpdateOpen(false);
              updates.dismiss();
            }}
            onClose={() => setUpdateOpen(false)}
          />
          <TransferToasts store={transfers} />
          <DownloadDialog open={downloadOpen} onClose={() => setDownloadOpen(false)} onDownload={(path) => download(activeSession, path)} />
          <ScreenshotMenu
            open={screenshotOpen}
            onClose={() => setScreenshotOpen(false)}
            sessionId={activeSession}
            onFailure={(m) => store.notify("error", m)}
          />
          <McpDialogSection store={mcp} />
          <PortForwardDialog {...ports.dialog} sessions={sessions} activeSessionId={activeSession} sessionLabels={customLabelMap} />
          <LocalProfilesDialog
            open={localProfilesOpen}
            onClose={() => setLocalProfilesOpen(false)}
            onChanged={() => setProfileVersion((v) => v + 1)}
          />
        </>
      }
    />
  );
}
