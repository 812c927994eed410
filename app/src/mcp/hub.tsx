// The workbench's side of the MCP panel: the store's lifetime, and the panel and
// the server dialog reading the store themselves.
import { useEffect, useState } from "react";
import type { SessionInfo } from "../lib/ipc";
import { useStore } from "../lib/store";
import { McpPanel } from "./McpPanel";
import { McpServerDialog } from "./McpServerDialog";
import { McpServerStore } from "./store";

export function useMcpHub(sessions: SessionInfo[]): McpServerStore {
  const [store] = useState(() => new McpServerStore());
  useEffect(() => {
    store.start();
    return () => store.stop();
  }, [store]);
  useEffect(() => store.keepListed(sessions), [store, sessions]);
  return store;
}

export function McpSection({
  store,
  sessions,
  sessionLabels,
  showSession,
}: {
  store: McpServerStore;
  sessions: SessionInfo[];
  sessionLabels: Record<string, string>;
  showSession: (sessionId: string) => void;
}) {
  const s = useStore(store);
  const onSetupRemoteAccess = async (sessionId: string) => {
    await store.setupRemoteAccess(
      sessionId,
      sessions.find((x) => x.id === sessionId),
    );
    // The user sees the line the back end types into the remote shell; its terminal,
    // now in front, has the keys.
    showSession(sessionId);
  };
  return (
    <McpPanel
      servers={s.servers}
      relayStatus={s.relayStatus}
      forwardedSessions={s.forwarded}
      sessions={sessions}
      sessionLabels={sessionLabels}
      onStart={store.startServer}
      onStop={store.stopServer}
      onRemove={store.unregisterServer}
      onAdd={store.openAdd}
      onEdit={store.openEdit}
      onRelayToggle={store.toggleRelay}
      onSetupRemoteAccess={onSetupRemoteAccess}
      onTeardownRemoteAccess={store.teardownRemoteAccess}
    />
  );
}

export function McpDialogSection({ store }: { store: McpServerStore }) {
  const dialog = useStore(store, (s) => s.dialog);
  return <McpServerDialog open={dialog.open} editConfig={dialog.config} onClose={store.closeDialog} onSubmit={store.submitDialog} />;
}
