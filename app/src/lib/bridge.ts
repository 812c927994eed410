// The binding between a window's page and the back end.
//
// The desktop shell defines `window.__QUORVEL__` before any page script runs
// (a user script injected at document start) and freezes it. Everything the
// page says to the back end goes through this one object; only the command and
// event client (ipc.ts) and the page's platform helpers touch it.
//
//   label   the window's own label: "main" or "mini-<uuid>".
//   os      the operating system's name as the shell reports it ("linux",
//           "macos"); read once when the page loads.
//   invoke(cmd, args)
//           calls a back-end command, or a platform command
//           "plugin:<family>|<command>", with a JSON object of arguments. The
//           promise resolves with the command's JSON result exactly as the back
//           end sent it (null for "nothing") and rejects with the back end's
//           error message as a plain string (never an Error object): e.g.
//           "Command nope not found". Arguments are serialised with
//           JSON.stringify, so members whose value is undefined never reach
//           the back end.
//   listen(event, handler)
//           subscribes to a back-end event (every event reaches every window).
//           The handler receives { event, payload } with the payload as the
//           back end sent it, in the order the events were emitted, except that
//           the bytes of "session:output" (payload.data) arrive as a Uint8Array.
//           A "session:output" handler may answer a promise: the shell then
//           counts the bytes as taken in once it settles (its terminal parsed
//           them), and holds the session's further output back meanwhile.
//           Resolves to a function that removes the subscription; calling it
//           again does nothing.

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export type Unlisten = () => void;

export interface QuorvelBridge {
  readonly label: string;
  readonly os: string;
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen<T = unknown>(event: string, handler: (event: BridgeEvent<T>) => void | Promise<unknown>): Promise<Unlisten>;
}

declare global {
  interface Window {
    __QUORVEL__?: QuorvelBridge;
  }
}

export const BRIDGE_MISSING = "Quorvel bridge is not available in this page";

// The binding of this page, or undefined when the page runs outside the shell.
export function bridge(): QuorvelBridge | undefined {
  return (globalThis as { __QUORVEL__?: QuorvelBridge }).__QUORVEL__;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(BRIDGE_MISSING);
  return b.invoke(cmd, args) as Promise<T>;
}

// Subscribes at once: the answer removes the subscription, whether or not the
// binding has finished registering it (once it has, it is let go then). No event
// reaches the handler after that. Outside the shell it throws BRIDGE_MISSING.
export function listen<T = unknown>(
  event: string,
  handler: (event: BridgeEvent<T>) => void | Promise<unknown>,
): Unlisten {
  const b = bridge();
  if (!b) throw BRIDGE_MISSING;
  let live = true;
  let registered: Unlisten | undefined;
  b.listen<T>(event, (e) => (live ? handler(e) : undefined)).then(
    (un) => {
      if (live) registered = un;
      else un();
    },
    (e) => {
      if (live) console.warn(`이벤트 구독 실패 (${event}):`, e);
    },
  );
  return () => {
    if (!live) return;
    live = false;
    registered?.();
    registered = undefined;
  };
}
