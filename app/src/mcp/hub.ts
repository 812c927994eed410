// The workbench's side of the MCP panel: the server store, the relay state
// and the sessions given relay access.
import { useCallback, useEffect, useState, useSyncExternalStore } from "react";
import {
  mcpRelayStatus,
  mcpSetupRemoteAccess,
  mcpStartRelay,
  mcpStopRelay,
  mcpTeardownRemoteAccess,
  type McpServerConfig,
  type RelayStatus,
  type SessionInfo,
} from "../lib/ipc";
import { McpServerStore, keepListed, serverView, withForwarded, type ForwardedSession } from "./store";

export const RELAY_REFRESH_DELAY_MS = 500;
export const FOCUS_DELAY_MS = 100;

export function useMcpHub(sessions: SessionInfo[], showSession: (sessionId: string) => void) {
  const [store] = useState(() => new McpServerStore());
  useEffect(() => {
    store.start();
    return () => store.destroy();
  }, [store]);
  const lists = useSyncExternalStore(store.lists.subscribe, store.lists.get);
  const [relayStatus, setRelayStatus] = useState<RelayStatus>({ running: false, port: 9800 });
  const [forwarded, setForwarded] = useState<ForwardedSession[]>([]);
  const [dialog, setDialog] = useState<{ open: boolean; config: McpServerConfig | null }>({ open: false, config: null });

  const readStatus = useCallback(
    () =>
      mcpRelayStatus().then(
        (s) => setRelayStatus(s),
        () => {},
      ),
    [],
  );
  useEffect(() => void readStatus(), [readStatus]);
  useEffect(() => setForwarded((list) => keepListed(list, sessions)), [sessions]);

  const onRelayToggle = async () => {
    try {
      if (relayStatus.running) await mcpStopRelay();
      else await mcpStartRelay();
      setRelayStatus(await mcpRelayStatus());
      // Starting the relay also starts the servers that are due.
      setTimeout(() => void store.refresh(), RELAY_REFRESH_DELAY_MS);
    } catch (e) {
      console.error("릴레이 토글 실패:", e);
      await readStatus();
    }
  };

  const onSetupRemoteAccess = async (sessionId: string) => {
    const r = await mcpSetupRemoteAccess(sessionId);
    const s = sessions.find((x) => x.id === sessionId);
    if (s) setForwarded((list) => withForwarded(list, { sessionId, host: s.host, username: s.username, remotePort: r.remote_port }));
    // The user sees the line the back end types into the remote shell.
    showSession(sessionId);
    setTimeout(() => {
      document.querySelector<HTMLTextAreaElement>(`[data-terminal="${CSS.escape(sessionId)}"] textarea`)?.focus();
    }, FOCUS_DELAY_MS);
  };

  const onTeardownRemoteAccess = async (sessionId: string) => {
    const entry = forwarded.find((f) => f.sessionId === sessionId);
    await mcpTeardownRemoteAccess(sessionId, entry?.remotePort);
    setForwarded((list) => list.filter((f) => f.sessionId !== sessionId));
  };

  const onEdit = (id: string) => {
    const found = lists.servers.map(serverView).find((s) => s.config.id === id);
    if (found) setDialog({ open: true, config: found.config });
  };

  return {
    store,
    lists,
    relayStatus,
    forwardedSessions: forwarded,
    panel: {
      servers: lists.servers,
      relayStatus,
      forwardedSessions: forwarded,
      onStart: store.startServer,
      onStop: store.stopServer,
      onRemove: store.unregisterServer,
      onAdd: () => setDialog({ open: true, config: null }),
      onEdit,
      onRelayToggle,
      onSetupRemoteAccess,
      onTeardownRemoteAccess,
    },
    dialog: {
      open: dialog.open,
      editConfig: dialog.config,
      onClose: () => setDialog({ open: false, config: null }),
      onSubmit: (config: McpServerConfig) => {
        const op = dialog.config ? store.updateServer : store.registerServer;
        void op(config).catch(() => {});
      },
    },
  };
}
