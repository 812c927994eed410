// The workbench's side of the right sidebar: the approval queue, the answers
// given and the panels' collapsed flags.
import { useEffect, useState, useSyncExternalStore } from "react";
import { ApprovalQueue, type ApprovalHistoryEntry } from "./queue";

export function useApprovals(openRightSidebar: () => void) {
  const [queue] = useState(() => new ApprovalQueue());
  useEffect(() => {
    queue.start();
    return () => queue.destroy();
  }, [queue]);
  const pending = useSyncExternalStore(queue.pending.subscribe, queue.pending.get);
  const [history, setHistory] = useState<ApprovalHistoryEntry[]>([]);
  const [bridgeCollapsed, setBridgeCollapsed] = useState(false);
  const [infoCollapsed, setInfoCollapsed] = useState(false);

  useEffect(() => {
    if (pending.length > 0) openRightSidebar();
    // Only a change of the count opens the sidebar.
  }, [pending.length]);

  const record = (requestId: string, decision: ApprovalHistoryEntry["decision"]) => {
    const card = queue.pending.get().find((c) => c.requestId === requestId);
    return card ? () => setHistory((h) => [...h, { requestId, capability: card.capability, decision, timestamp: Date.now() }]) : null;
  };

  return {
    bridge: {
      pendingRequests: pending,
      history,
      onApprove: (requestId: string, decision: "allow_once" | "allow_session") => {
        const write = record(requestId, "approved");
        queue.approve(requestId, decision);
        write?.();
      },
      onDeny: (requestId: string) => {
        const write = record(requestId, "denied");
        queue.deny(requestId);
        write?.();
      },
      collapsed: bridgeCollapsed,
      onToggleCollapse: () => setBridgeCollapsed((v) => !v),
    },
    info: { collapsed: infoCollapsed, onToggleCollapse: () => setInfoCollapsed((v) => !v) },
  };
}
