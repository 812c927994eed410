// The workbench's side of the right sidebar: the approval store's lifetime, the
// sidebar opening for a new request, and the request panel reading its own
// slice of the stores.
import { useEffect, useRef, useState } from "react";
import { useStore, type Store } from "../lib/store";
import type { McpState } from "../mcp/store";
import { ApprovalStore } from "./queue";
import { AgentBridgePanel } from "./RightPanels";

export function useApprovals(openRightSidebar: () => void): ApprovalStore {
  const [store] = useState(() => new ApprovalStore());
  const open = useRef(openRightSidebar);
  open.current = openRightSidebar;
  useEffect(() => {
    store.start();
    // Only a change of the count opens the sidebar.
    let count = store.get().pending.length;
    const unsubscribe = store.subscribe(() => {
      const next = store.get().pending.length;
      if (next !== count && next > 0) open.current();
      count = next;
    });
    return () => {
      unsubscribe();
      store.stop();
    };
  }, [store, open]);
  return store;
}

export function AgentBridgeSection({
  store,
  mcp,
  sessionLabel,
}: {
  store: ApprovalStore;
  mcp: Store<McpState>;
  sessionLabel: (sessionId: string) => string;
}) {
  const s = useStore(store);
  const tools = useStore(mcp, (m) => m.tools);
  return (
    <AgentBridgePanel
      pendingRequests={s.pending}
      history={s.history}
      onApprove={store.approve}
      onDeny={store.deny}
      collapsed={s.bridgeCollapsed}
      onToggleCollapse={store.toggleBridge}
      tools={tools}
      sessionLabel={sessionLabel}
    />
  );
}
