// The workbench's side of the port forwarding panel and dialog.
import { useEffect, useState, useSyncExternalStore } from "react";
import { createForward, listProfiles, saveProfile, type SessionInfo } from "../lib/ipc";
import { DetectedPortStore, ForwardStore, profileWithForwards, rulesOf, type ForwardEntry } from "./stores";

export function usePortsHub(sessions: SessionInfo[], activeSessionId: string | null) {
  const [forwardStore] = useState(() => new ForwardStore());
  const [detectedStore] = useState(() => new DetectedPortStore());
  useEffect(() => {
    forwardStore.start();
    detectedStore.start();
    return () => {
      forwardStore.destroy();
      detectedStore.destroy();
    };
  }, [forwardStore, detectedStore]);
  const forwards = useSyncExternalStore(forwardStore.forwards.subscribe, forwardStore.forwards.get);
  const detected = useSyncExternalStore(detectedStore.all.subscribe, detectedStore.all.get);
  const [dialogOpen, setDialogOpen] = useState(false);

  const onSaveToProfile = async (sessionId: string, entries: ForwardEntry[]) => {
    const s = sessions.find((x) => x.id === sessionId);
    if (!s) return;
    try {
      const profile = profileWithForwards(await listProfiles(), s, rulesOf(entries), () => globalThis.crypto.randomUUID(), Math.floor(Date.now() / 1000));
      await saveProfile(profile);
    } catch (e) {
      console.error("프로필 포워딩 저장 실패:", e);
    }
  };

  return {
    forwards,
    openDialog: () => {
      if (sessions.length > 0) setDialogOpen(true);
    },
    panel: {
      forwards,
      detectedPorts: detected.filter((d) => !d.dismissed && d.sessionId === activeSessionId),
      onCloseForward: forwardStore.close,
      onOpenBrowser: forwardStore.openBrowser,
      onForwardPort: (port: number, sessionId: string) => {
        createForward(sessionId, port, "127.0.0.1", port).catch((e) => console.error("Auto-forward failed:", e));
        detectedStore.dismiss(port, sessionId);
      },
      onNewForward: () => {
        if (sessions.length > 0) setDialogOpen(true);
      },
      onSaveToProfile: (sessionId: string, entries: ForwardEntry[]) => void onSaveToProfile(sessionId, entries),
    },
    dialog: {
      open: dialogOpen,
      onClose: () => setDialogOpen(false),
      onSubmit: (sessionId: string, localPort: number, remoteHost: string, remotePort: number, policy: Parameters<typeof createForward>[4]) => {
        createForward(sessionId, localPort, remoteHost, remotePort, policy).catch((e) => console.error("Forward failed:", e));
      },
    },
  };
}
