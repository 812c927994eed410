// The workbench's side of the port forwarding panel and dialog: the stores'
// lifetime, and the panel reading the stores itself.
import { useEffect, useState } from "react";
import { createForward, listProfiles, saveProfile, type SessionInfo } from "../lib/ipc";
import { useStore } from "../lib/store";
import { PortForwardPanel } from "./PortForwardPanel";
import { DetectedPortStore, ForwardStore, detectedOf, profileWithForwards, rulesOf, type ForwardEntry } from "./stores";

export function usePortsHub(sessions: SessionInfo[]) {
  const [forwardStore] = useState(() => new ForwardStore());
  const [detectedStore] = useState(() => new DetectedPortStore());
  useEffect(() => {
    forwardStore.start();
    detectedStore.start();
    return () => {
      forwardStore.stop();
      detectedStore.stop();
    };
  }, [forwardStore, detectedStore]);
  const [dialogOpen, setDialogOpen] = useState(false);
  const openDialog = () => {
    if (sessions.length > 0) setDialogOpen(true);
  };

  return {
    forwardStore,
    detectedStore,
    openDialog,
    dialog: {
      open: dialogOpen,
      onClose: () => setDialogOpen(false),
      onSubmit: (sessionId: string, localPort: number, remoteHost: string, remotePort: number, policy: Parameters<typeof createForward>[4]) => {
        createForward(sessionId, localPort, remoteHost, remotePort, policy).catch((e) => console.error("Forward failed:", e));
      },
    },
  };
}

async function saveToProfile(sessions: SessionInfo[], sessionId: string, entries: ForwardEntry[]) {
  const s = sessions.find((x) => x.id === sessionId);
  if (!s) return;
  try {
    const profile = profileWithForwards(await listProfiles(), s, rulesOf(entries), () => globalThis.crypto.randomUUID(), Math.floor(Date.now() / 1000));
    await saveProfile(profile);
  } catch (e) {
    console.error("프로필 포워딩 저장 실패:", e);
  }
}

export function PortsSection({
  ports,
  sessions,
  activeSessionId,
  sessionLabels,
}: {
  ports: ReturnType<typeof usePortsHub>;
  sessions: SessionInfo[];
  activeSessionId: string | null;
  sessionLabels: Record<string, string>;
}) {
  const { forwardStore, detectedStore } = ports;
  const forwards = useStore(forwardStore);
  const detected = useStore(detectedStore, (all) => detectedOf(all, activeSessionId));
  return (
    <PortForwardPanel
      forwards={forwards}
      detectedPorts={detected.filter((d) => !d.dismissed)}
      sessions={sessions}
      activeSessionId={activeSessionId}
      sessionLabels={sessionLabels}
      onCloseForward={forwardStore.close}
      onOpenBrowser={forwardStore.openBrowser}
      onForwardPort={(port, sessionId) => {
        createForward(sessionId, port, "127.0.0.1", port).catch((e) => console.error("Auto-forward failed:", e));
        detectedStore.dismiss(port, sessionId);
      }}
      onNewForward={ports.openDialog}
      onSaveToProfile={(sessionId, entries) => void saveToProfile(sessions, sessionId, entries)}
    />
  );
}
