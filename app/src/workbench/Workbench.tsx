// The main window's page: lays the workbench out and hands each panel, dialog
// and terminal view the stores it reads and the actions it calls.
import { useMemo, useRef, useState } from "react";
import { createForward, createMiniWindow, type LocalProfile, type SessionProfileInput } from "../lib/ipc";
import { keys, useKeysOwner } from "../lib/keys";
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
import { fileTypeForName } from "../viewer/fileType";
import { FileViewer } from "../viewer/FileViewer";
import { terminalSizeFor } from "../sessions/connect";
import { ConnectionDialog } from "../sessions/ConnectionDialog";
import { LocalProfilesDialog, SavedProfilesDialog } from "../sessions/ProfileDialogs";
import { SessionList } from "../sessions/SessionList";
import type { SessionRequest } from "../sessions/store";
import { EMPTY_CONTENT_TEXT, Frame } from "../shell/Frame";
import { currentWindow, platformOs } from "../shell/platform";
import { usePageStartup } from "../shell/startup";
import { CommandPalette } from "../palette/CommandPalette";
import type { WorkbenchActions } from "../palette/commands";
import { MenuBar } from "../palette/MenuBar";
import { useShortcuts } from "../palette/useShortcuts";
import { AboutBox } from "../settings/AboutBox";
import { SettingsPage } from "../settings/SettingsPage";
import { UpdateDialog } from "../updates/UpdateDialog";
import { useUpdates } from "../updates/updates";
import { useCanvasHandover, useCloseRequest, useMergePolling } from "../windows/lifecycle";
import {
  activeSessionId as activeTabSession,
  activeTab as activeTabOf,
  displayLabel,
  tabSessionId,
  SETTINGS_TAB_ID,
  type WorkbenchTab,
} from "../tabs/model";
import { PaneHeader, SessionPicker, SplitDivider, paneStyle } from "../tabs/SplitView";
import { pickerChoices, splitSessionLabel, type Pane } from "../tabs/split";
import { frontSessionId } from "../tabs/store";
import { TabStrip } from "../tabs/TabStrip";
import { MINI_WINDOW_SIZE, miniWindowPosition } from "../tabs/tearoff";
import { TerminalView, type TerminalViewProps } from "../terminal/TerminalView";
import type { TerminalSettingsStore } from "../terminal/settings";
import { ActivityBar, EdgeZones, RightToggle, SessionNotices, StatusBar, WindowControls, useTitleBarDrag, useWindowFocused } from "./chrome";
import { Shown } from "./dialogs";
import {
  resetLeftSidebarWidth,
  resetRightSidebarWidth,
  resizeLeftSidebar,
  resizeRightSidebar,
  openRightSidebar,
  setActivePanel,
  toggleLeftSidebar,
  toggleRightSidebar,
  type PanelId,
} from "./state";
import { useWorkbenchStores } from "./stores";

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
  const stores = useWorkbenchStores();
  const { settings: settingsStore, layout, dialogs, sessions: store, tabs: tabsStore, views, transfers } = stores;
  const theme = useStore(settingsStore, (s) => s.theme);
  useCanvasHandover(theme);
  usePageStartup();
  useKeysOwner();
  const focused = useWindowFocused();

  const wb = useStore(layout);
  const sessions = useStore(store, (s) => s.sessions);
  const tabs = useStore(tabsStore, (s) => s.list);
  const split = useStore(tabsStore, (s) => s.split);
  const frontSession = useStore(tabsStore, frontSessionId);
  const pickerOpen = useStore(tabsStore, (s) => s.pickerOpen);
  const termSize = useStore(views, (s) => s.lastSize);
  const sizes = useStore(views, (s) => s.sizes);
  const cwds = useStore(views, (s) => s.cwds);

  const active = activeTabOf(tabs);
  const activeSession = activeTabSession(tabs);
  const settingsActive = tabs.activeTabId === SETTINGS_TAB_ID;

  // The session files are browsed and opened in: the active tab's (a
  // terminal or a file viewer), else the last listed one.
  const fileSession = tabSessionId(active) ?? sessions.at(-1)?.id ?? null;

  const download = (sessionId: string | null, path?: string) => {
    if (path === undefined) dialogs.show("download");
    else if (sessionId) void transfers.startDownload(sessionId, path);
  };
  const openFile = (path: string) => {
    if (fileSession) tabsStore.openFile(fileSession, path, fileTypeForName);
  };

  const [profileVersion, setProfileVersion] = useState(0);

  const contentRef = useRef<HTMLDivElement>(null);
  const measure = () => {
    const r = contentRef.current?.getBoundingClientRect();
    return r && r.width > 0 && r.height > 0 ? terminalSizeFor(r.width, r.height) : null;
  };

  const connect = async (request: Omit<SessionRequest, "cols" | "rows">, profile: SessionProfileInput | null) => {
    tabsStore.closeSettings();
    if (profile) setProfileVersion((v) => v + 1);
    const size = measure() ?? terminalSizeFor(0, 0);
    // What is typed before the session exists is meant for it.
    const held = keys.hold();
    let id: string;
    try {
      id = await store.connect({ ...request, ...size } as SessionRequest);
    } catch {
      held.fail();
      return;
    }
    held.deliver(id);
    for (const r of profile?.auto_forwards ?? []) {
      try {
        await createForward(id, r.local_port, r.remote_host, r.remote_port, "fallback_next");
      } catch (e) {
        console.warn("Auto-forward failed:", e);
      }
    }
  };

  const connectLocal = (profile?: LocalProfile) => {
    const size = measure() ?? { cols: 80, rows: 24 };
    const held = keys.hold();
    store
      .connectLocal({
        ...size,
        shellPath: profile?.shell_path ?? undefined,
        workingDir: profile?.working_directory ?? undefined,
        envOverrides: profile?.env_overrides,
      })
      .then(held.deliver, held.fail);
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
        views.screen(sid),
      );
      tabsStore.removeSilently(tab.id);
    } catch (e) {
      console.error("탭 분리 실패:", e);
    }
  };

  // The page reads only the counts it shows; the panels read the stores themselves.
  const mcp = useMcpHub(sessions);
  const mcpCount = useStore(mcp, (s) => runningCount(s.servers), shallowEqual);
  const mcpForwardCount = useStore(mcp, (s) => s.forwarded.length);
  const relayRunning = useStore(mcp, (s) => s.relayStatus.running);
  const ports = usePortsHub(sessions);
  const forwardCount = useStore(ports.forwardStore, (list) => activeForwards(list).length);
  const approvals = useApprovals(() => layout.update(openRightSidebar));
  const pendingCount = useStore(approvals, (s) => s.pending.length);
  const infoCollapsed = useStore(approvals, (s) => s.infoCollapsed);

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
    (dx) => layout.update((s) => resizeLeftSidebar(s, dx)),
    () => layout.update(resetLeftSidebarWidth),
    1,
  );
  const rightResizer = useResizer(
    (dx) => layout.update((s) => resizeRightSidebar(s, dx)),
    () => layout.update(resetRightSidebarWidth),
    -1,
  );
  const titleDrag = useTitleBarDrag();
  const openPanel = (id: PanelId) => layout.update((s) => (s.activePanel === id && s.leftSidebarOpen ? s : setActivePanel(s, id)));

  // The palette's search goes to the terminal that was active when it was handed
  // over, and stays with that one: no other view opens its bar for it.
  const [search, setSearch] = useState<{ query: string; sessionId: string } | null>(null);
  const handSearch = (query: string) =>
    setSearch(query === "" || activeSession === null ? null : { query, sessionId: activeSession });
  const updates = useUpdates(() => dialogs.show("update"));

  useMergePolling(tabsStore.takeOver);
  useCloseRequest(() => ({ sessions, tabs: tabs.tabs, activeTabId: tabs.activeTabId }));

  const actions: WorkbenchActions = {
    togglePalette: () => dialogs.toggle("palette"),
    openProfiles: () => dialogs.show("profiles"),
    openLocalProfiles: () => dialogs.show("localProfiles"),
    toggleLeftSidebar: () => layout.update(toggleLeftSidebar),
    toggleRightSidebar: () => layout.update(toggleRightSidebar),
    openConnect: () => dialogs.openConnect(null),
    closeTab: () => {
      if (tabs.activeTabId) void tabsStore.requestClose(tabs.activeTabId);
    },
    switchTab: (d) => tabsStore.switchBy(d === "next" ? 1 : -1),
    openScreenshot: () => dialogs.show("screenshot"),
    openPortForward: ports.openDialog,
    openDownload: () => {
      if (activeSession) dialogs.show("download");
    },
    openSettings: (section) => tabsStore.openSettings(section),
    toggleSplit: tabsStore.toggleSplit,
    switchSplitFocus: split ? tabsStore.focusPane : undefined,
    toggleTheme: () => settingsStore.updateSettings({ theme: settingsStore.get().theme === "dark" ? "light" : "dark" }),
    openAbout: () => dialogs.show("about"),
    closeWindow: () => void currentWindow.close().catch(() => {}),
  };
  useShortcuts(actions, split !== null, os);

  // The status bar and the session panels show the session the keys go to: in split
  // view the focused pane's.
  const activeInfo = sessions.find((s) => s.id === (frontSession ?? tabSessionId(active)));
  const terminalActive = active?.data.type === "terminal";
  // The session in the right pane, while the active terminal is split.
  const splitRight =
    split && terminalActive && activeSession !== null ? sessions.find((x) => x.id === split.rightSessionId) : undefined;

  // With a tab in front that has no session (the settings page), the status bar
  // keeps showing the session that was in front before it, with that terminal's
  // own size, instead of "끊김" and the size some other view reported last.
  const lastShown = useRef<string | null>(null);
  if (activeInfo) lastShown.current = activeInfo.id;
  const statusInfo = activeInfo ?? (active?.data.type === "settings" ? sessions.find((s) => s.id === lastShown.current) : undefined);
  const statusSize = statusInfo ? (sizes[statusInfo.id] ?? (activeInfo ? termSize : null)) : termSize;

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
              onMouseDown={pane ? () => tabsStore.focusPane(pane) : undefined}
            >
              {pane && split && (
                <PaneHeader
                  label={labelOf(s.id)}
                  focused={split.focusedPane === pane}
                  right={pane === "right"}
                  onPick={tabsStore.openPicker}
                />
              )}
              <div className="relative min-h-0 flex-1">
                <SettingsTerminal
                  sessionId={s.id}
                  settingsStore={settingsStore}
                  active={shown}
                  onResize={visible ? (size) => views.resized(s.id, size) : undefined}
                  serializeRef={views.holder(s.id)}
                  onCwdChange={(dir) => views.cwdChanged(s.id, dir)}
                  externalSearchQuery={search?.sessionId === s.id ? search.query : undefined}
                  onSearchClose={() => setSearch((x) => (x?.sessionId === s.id ? null : x))}
                  sessionKind={s.kind === "local" ? "local" : "ssh"}
                />
              </div>
            </div>
          );
        })}
        {split && splitRight && (
          <SplitDivider split={split} onRatio={tabsStore.setRatio} />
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
                onDirtyChange={(d) => tabsStore.setDirty(t.id, d)}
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
            onChoose={tabsStore.chooseRight}
            onClose={tabsStore.closePicker}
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
      palette={
        <Shown dialogs={dialogs} id="palette">
          {(open) => <CommandPalette open={open} onOpenChange={(o) => dialogs.setShown("palette", o)} actions={actions} onSearch={handSearch} />}
        </Shown>
      }
      activityBar={
        <ActivityBar
          activePanel={wb.activePanel}
          open={wb.leftSidebarOpen}
          onSelect={(id) => layout.update((s) => setActivePanel(s, id))}
          onSettings={() => tabsStore.openSettings()}
        />
      }
      leftSidebar={
        wb.activePanel === "sessions" ? (
          <SessionList
            sessions={sessions}
            activeSessionId={frontSession}
            onSelect={tabsStore.selectSession}
            onNewSession={() => dialogs.openConnect(null)}
            onNewLocalSession={() => connectLocal()}
            onConnectProfile={dialogs.openConnect}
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
            onScreenshot={() => dialogs.show("screenshot")}
          />
        ) : wb.activePanel === "mcp" ? (
          <McpSection store={mcp} sessions={sessions} sessionLabels={labelMap} showSession={tabsStore.selectSession} />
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
          onSelect={tabsStore.select}
          onClose={(id) => void tabsStore.requestClose(id)}
          onRename={tabsStore.rename}
          onTearOff={(tab, x, y) => void tearOff(tab, x, y)}
        />
      }
      content={content}
      rightToggle={<RightToggle open={wb.rightSidebarOpen} onToggle={() => layout.update(toggleRightSidebar)} />}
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
          onToggleRight={() => layout.update(toggleRightSidebar)}
          onUpdate={updates.state.available ? () => dialogs.show("update") : undefined}
        />
      }
      overlay={
        <>
          <EdgeZones />
          <SessionNotices store={store} />
          <Shown dialogs={dialogs} id="connect">
            {(open, close, prefill) => (
              <ConnectionDialog
                open={open}
                prefill={prefill}
                onClose={close}
                onConnect={(req, profile) => void connect(req as Omit<SessionRequest, "cols" | "rows">, profile)}
                onOpenProfiles={() => dialogs.show("profiles")}
              />
            )}
          </Shown>
          <Shown dialogs={dialogs} id="profiles">
            {(open, close) => (
              <SavedProfilesDialog
                open={open}
                onClose={close}
                onSelectProfile={dialogs.openConnect}
                onChanged={() => setProfileVersion((v) => v + 1)}
              />
            )}
          </Shown>
          <Shown dialogs={dialogs} id="about">
            {(open, close) => <AboutBox open={open} onClose={close} />}
          </Shown>
          <Shown dialogs={dialogs} id="update">
            {(open, close) => (
              <UpdateDialog
                open={open && updates.state.available}
                state={updates.state}
                onInstall={() => void updates.install()}
                onDismiss={() => {
                  close();
                  updates.dismiss();
                }}
                onClose={close}
              />
            )}
          </Shown>
          <TransferToasts store={transfers} />
          <Shown dialogs={dialogs} id="download">
            {(open, close) => <DownloadDialog open={open} onClose={close} onDownload={(path) => download(activeSession, path)} />}
          </Shown>
          <Shown dialogs={dialogs} id="screenshot">
            {(open, close) => (
              <ScreenshotMenu open={open} onClose={close} sessionId={activeSession} onFailure={(m) => store.notify("error", m)} />
            )}
          </Shown>
          <McpDialogSection store={mcp} />
          <PortForwardDialog {...ports.dialog} sessions={sessions} activeSessionId={activeSession} sessionLabels={customLabelMap} />
          <Shown dialogs={dialogs} id="localProfiles">
            {(open, close) => <LocalProfilesDialog open={open} onClose={close} onChanged={() => setProfileVersion((v) => v + 1)} />}
          </Shown>
        </>
      }
    />
  );
}
