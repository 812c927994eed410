// The update check of the main window and the install of an offered update
// through the platform's updater.
import { useCallback, useEffect, useRef, useState } from "react";
import { listen } from "../lib/bridge";
import { callPlugin, type PluginAnswer } from "../lib/plugin";

export const CHECK_DELAY_MS = 5000;

export type UpdateInfo = NonNullable<PluginAnswer<"plugin:updater|check">>;

export type UpdateEvent =
  | { event: "Started"; data?: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: unknown };

export const checkForUpdate = () => callPlugin("plugin:updater|check");

let channels = 0;
// Installs the offered update; `onEvent` gets the download's progress in order.
export async function downloadAndInstall(onEvent: (e: UpdateEvent) => void): Promise<void> {
  const channel = `updater://progress/${Date.now()}-${++channels}`;
  const un = await listen<UpdateEvent>(channel, (e) => onEvent(e.payload));
  try {
    await callPlugin("plugin:updater|download_and_install", { onEvent: channel });
  } finally {
    un();
  }
}

export interface UpdateState {
  available: boolean;
  version: string | null;
  body: string | null;
  downloading: boolean;
  progress: number;
  error: string | null;
  // The install finished; it applies at the next start.
  installed: boolean;
}

export const INITIAL_UPDATE_STATE: UpdateState = {
  available: false,
  version: null,
  body: null,
  downloading: false,
  progress: 0,
  error: null,
  installed: false,
};

// Folds the progress events into a percentage: whole numbers, 0 while the total
// is unknown, 100 at the end.
export function progressTracker() {
  let total = 0;
  let done = 0;
  return (e: UpdateEvent, current: number): number => {
    if (e.event === "Started") {
      total = e.data?.contentLength ?? 0;
      done = 0;
      return current;
    }
    if (e.event === "Progress") {
      done += e.data.chunkLength;
      return total > 0 ? Math.round((done / total) * 100) : current;
    }
    return 100;
  };
}

const messageOf = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

export function useUpdates(onAvailable: () => void) {
  const [state, setState] = useState<UpdateState>(INITIAL_UPDATE_STATE);
  const offered = useRef<UpdateInfo | null>(null);
  const onAvailableRef = useRef(onAvailable);
  onAvailableRef.current = onAvailable;

  useEffect(() => {
    let gone = false;
    const timer = setTimeout(() => {
      // Only a state that changes renders the page (and every terminal view in it) again.
      setState((s) => (s.error === null ? s : { ...s, error: null }));
      checkForUpdate().then(
        (u) => {
          if (gone || !u) return;
          offered.current = u;
          setState((s) => ({ ...s, available: true, version: u.version, body: u.body ?? null }));
          onAvailableRef.current();
        },
        // Nothing offered, so no dialog would show it: the failure is only logged.
        (e) => !gone && console.warn("업데이트 확인 실패:", messageOf(e)),
      );
    }, CHECK_DELAY_MS);
    return () => {
      gone = true;
      clearTimeout(timer);
    };
  }, []);

  const install = useCallback(async () => {
    if (!offered.current) return;
    setState((s) => ({ ...s, downloading: true, progress: 0, error: null }));
    const track = progressTracker();
    let progress = 0;
    try {
      await downloadAndInstall((e) => {
        progress = track(e, progress);
        setState((s) => ({ ...s, progress }));
      });
      setState((s) => ({ ...s, downloading: false, installed: true, progress: 100 }));
    } catch (e) {
      setState((s) => ({ ...s, downloading: false, error: messageOf(e) }));
    }
  }, []);

  const dismiss = useCallback(() => {
    offered.current = null;
    setState((s) => ({ ...s, available: false }));
  }, []);

  return { state, install, dismiss };
}
