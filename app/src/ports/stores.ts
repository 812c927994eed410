// The forwards the back end reported and the server ports it saw in terminal
// output.
import {
  closeForward,
  onForwardClosed,
  onForwardCreated,
  onForwardError,
  onPortDetected,
  openInBrowser,
  type AutoForwardRule,
  type ForwardCreatedEvent,
  type PortDetectedEvent,
  type SessionProfile,
  type SessionProfileInput,
  type Unlisten,
} from "../lib/ipc";
import { Store } from "../lib/store";

export interface ForwardEntry {
  id: string;
  sessionId: string;
  localPort: number;
  remoteHost: string;
  remotePort: number;
  status: "active" | "error";
  suggestedUrl: string;
  error?: string;
}

export interface DetectedPort {
  sessionId: string;
  host: string;
  port: number;
  scheme: string;
  label?: string | null;
  dismissed: boolean;
}

// Entries keep the place of their first insertion.
export function created(list: ForwardEntry[], e: ForwardCreatedEvent): ForwardEntry[] {
  const entry: ForwardEntry = {
    id: e.forward_id,
    sessionId: e.session_id,
    localPort: e.local_port,
    remoteHost: e.remote_host,
    remotePort: e.remote_port,
    status: "active",
    suggestedUrl: e.suggested_url,
  };
  const i = list.findIndex((f) => f.id === e.forward_id);
  return i < 0 ? [...list, entry] : list.map((f, j) => (j === i ? entry : f));
}

export function failed(list: ForwardEntry[], id: string, error: string): ForwardEntry[] {
  return list.some((f) => f.id === id) ? list.map((f) => (f.id === id ? { ...f, status: "error", error } : f)) : list;
}

export const removed = (list: ForwardEntry[], id: string) => (list.some((f) => f.id === id) ? list.filter((f) => f.id !== id) : list);

// The ports a session keeps, the first ones detected (as the back end's detector): a
// panel of servers to forward is of use with a few dozen, and a command printing every
// port there is must cost the page no more than that. The shell's unit tests check it
// against the back end's.
export const MAX_DETECTED_PER_SESSION = 64;

export function detected(list: DetectedPort[], e: PortDetectedEvent): DetectedPort[] {
  let ofSession = 0;
  for (const d of list) {
    if (d.sessionId !== e.session_id) continue;
    if (d.port === e.port || ++ofSession >= MAX_DETECTED_PER_SESSION) return list;
  }
  return [...list, { sessionId: e.session_id, host: e.host, port: e.port, scheme: e.scheme, label: e.label, dismissed: false }];
}

// Each session's detected ports, by session: an event touches only its own session's
// list, which the bound keeps short.
export type DetectedBySession = ReadonlyMap<string, DetectedPort[]>;

const NONE: DetectedPort[] = [];
export const detectedOf = (all: DetectedBySession, sessionId: string | null) => (sessionId === null ? NONE : (all.get(sessionId) ?? NONE));

function withSession(all: DetectedBySession, sessionId: string, fn: (list: DetectedPort[]) => DetectedPort[]): DetectedBySession {
  const list = detectedOf(all, sessionId);
  const next = fn(list);
  return next === list ? all : new Map(all).set(sessionId, next);
}

export const dismissed = (list: DetectedPort[], port: number, sessionId: string) =>
  list.map((d) => (d.port === port && d.sessionId === sessionId ? { ...d, dismissed: true } : d));

export const activeForwards = (list: ForwardEntry[]) => list.filter((f) => f.status === "active");

// Active entries by session, the groups in the order of their first entries.
export function groupBySession(list: ForwardEntry[]): { sessionId: string; entries: ForwardEntry[] }[] {
  const groups = new Map<string, ForwardEntry[]>();
  for (const f of activeForwards(list)) {
    const g = groups.get(f.sessionId);
    if (g) g.push(f);
    else groups.set(f.sessionId, [f]);
  }
  return [...groups].map(([sessionId, entries]) => ({ sessionId, entries }));
}

export class ForwardStore extends Store<ForwardEntry[]> {
  private unlisten: Unlisten[] = [];

  constructor() {
    super([]);
  }

  start() {
    this.stop();
    this.unlisten = [
      onForwardCreated((e) => this.update((list) => created(list, e))),
      onForwardError((e) => this.update((list) => failed(list, e.forward_id, e.error))),
      onForwardClosed((e) => this.update((list) => removed(list, e.forward_id))),
    ];
  }

  stop() {
    for (const u of this.unlisten.splice(0)) u();
  }

  close = (id: string) => {
    closeForward(id).catch(() => {});
    this.update((list) => removed(list, id));
  };

  openBrowser = (url: string) => {
    openInBrowser(url).catch((e) => console.error("Browser open failed:", e));
  };
}

export class DetectedPortStore extends Store<DetectedBySession> {
  private unlisten: Unlisten[] = [];

  constructor() {
    super(new Map());
  }

  start() {
    this.stop();
    this.unlisten = [onPortDetected((e) => this.update((all) => withSession(all, e.session_id, (list) => detected(list, e))))];
  }

  stop() {
    for (const u of this.unlisten.splice(0)) u();
  }

  dismiss = (port: number, sessionId: string) =>
    this.update((all) => withSession(all, sessionId, (list) => (list.some((d) => d.port === port && !d.dismissed) ? dismissed(list, port, sessionId) : list)));
}

export const rulesOf = (entries: ForwardEntry[]): AutoForwardRule[] =>
  entries.map((f) => ({ local_port: f.localPort, remote_host: f.remoteHost, remote_port: f.remotePort }));

// The profile that gets a session's forwards: the first one of the same
// host, user and port with its rules replaced, else a new one.
export function profileWithForwards(
  profiles: SessionProfile[],
  session: { host: string; port: number; username: string },
  rules: AutoForwardRule[],
  newId: () => string,
  nowSeconds: number,
): SessionProfileInput {
  const match = profiles.find((p) => p.host === session.host && p.username === session.username && p.port === session.port);
  if (match) return { ...match, auto_forwards: rules };
  return {
    id: newId(),
    name: `${session.username}@${session.host}`,
    host: session.host,
    port: session.port,
    username: session.username,
    auth_type: "password",
    auto_forwards: rules,
    last_connected: nowSeconds,
  };
}
