// The page's list of sessions, the calls that create and close them, and the
// session notices.
import { failureText } from "../lib/failure";
import {
  closeSession,
  createLocalSession,
  createSession,
  listSessions,
  onSessionStatus,
  type CreateSessionRequest,
  type SessionInfo,
  type SessionStatusEvent,
  type Unlisten,
} from "../lib/ipc";

export const NOTICE_LIFETIME_MS = 5000;
export const RECONNECTING_TEXT = "연결이 끊어졌습니다. 재연결 중...";
export const RECONNECTED_TEXT = "재연결 성공";
export const LOCAL_OPENED_TEXT = "로컬 터미널 열림";

export type NoticeType = "success" | "error" | "warning" | "info";
export interface Notice {
  id: string;
  type: NoticeType;
  message: string;
  timestamp: number;
}

export interface SessionsSnapshot {
  sessions: SessionInfo[];
  activeSessionId: string | null;
  notifications: Notice[];
}

export interface LocalOptions {
  cols?: number;
  rows?: number;
  shellPath?: string;
  workingDir?: string;
  envOverrides?: Record<string, string>;
}

export type SessionRequest = Omit<CreateSessionRequest, "cols" | "rows"> & { cols: number; rows: number };

export const statusText = (status: SessionInfo["status"]): string =>
  typeof status === "string" ? status : JSON.stringify(status);

const newId = () => globalThis.crypto.randomUUID();

export class SessionsStore {
  private snapshot: SessionsSnapshot = { sessions: [], activeSessionId: null, notifications: [] };
  private listeners = new Set<() => void>();
  private timers = new Map<string, ReturnType<typeof setTimeout>>();
  private unlisten: Unlisten | null = null;
  // Bumped by each start and stop, so a start that a stop overtook lets go.
  private generation = 0;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): SessionsSnapshot => this.snapshot;

  private set(patch: Partial<SessionsSnapshot>) {
    this.snapshot = { ...this.snapshot, ...patch };
    for (const l of this.listeners) l();
  }

  // Listens to status events, then lists the sessions once so that a page
  // loaded again shows the sessions that still run.
  async start(): Promise<void> {
    const gen = ++this.generation;
    const un = await onSessionStatus((e) => this.handleStatus(e));
    if (gen !== this.generation) {
      un();
      return;
    }
    this.unlisten = un;
    try {
      const sessions = await listSessions();
      if (gen === this.generation) this.set({ sessions });
    } catch (e) {
      console.warn("세션 목록 조회 실패:", e);
    }
  }

  stop() {
    this.generation++;
    this.unlisten?.();
    this.unlisten = null;
    for (const t of this.timers.values()) clearTimeout(t);
    this.timers.clear();
  }

  notify(type: NoticeType, message: string) {
    const notice: Notice = { id: newId(), type, message, timestamp: Date.now() };
    this.set({ notifications: [...this.snapshot.notifications, notice] });
    this.timers.set(
      notice.id,
      setTimeout(() => this.dismissNotification(notice.id), NOTICE_LIFETIME_MS),
    );
  }

  dismissNotification = (id: string) => {
    const t = this.timers.get(id);
    if (t !== undefined) clearTimeout(t);
    this.timers.delete(id);
    if (!this.snapshot.notifications.some((n) => n.id === id)) return;
    this.set({ notifications: this.snapshot.notifications.filter((n) => n.id !== id) });
  };

  async connect(request: SessionRequest): Promise<string> {
    let id: string;
    try {
      id = await createSession(request);
    } catch (e) {
      this.notify("error", "연결 실패: " + failureText(e));
      throw e;
    }
    await this.relistAfterCreate(id);
    this.notify("success", `${request.username}@${request.host} 연결 성공`);
    return id;
  }

  async connectLocal({ cols = 80, rows = 24, shellPath, workingDir, envOverrides }: LocalOptions = {}): Promise<string> {
    let id: string;
    try {
      id = await createLocalSession({
        cols,
        rows,
        shell_path: shellPath,
        working_dir: workingDir,
        env_overrides: envOverrides,
      });
    } catch (e) {
      this.notify("error", "로컬 터미널 실행 실패: " + failureText(e));
      throw e;
    }
    await this.relistAfterCreate(id);
    this.notify("success", LOCAL_OPENED_TEXT);
    return id;
  }

  private async relistAfterCreate(id: string) {
    try {
      const sessions = await listSessions();
      this.set({ sessions, activeSessionId: id });
    } catch (e) {
      // The session exists; it shows with the next listing.
      console.warn("세션 목록 조회 실패:", e);
      this.set({ activeSessionId: id });
    }
  }

  async disconnect(sessionId: string): Promise<void> {
    await closeSession(sessionId);
    const sessions = await listSessions();
    const active = this.snapshot.activeSessionId;
    this.set({
      sessions,
      activeSessionId: active === sessionId ? (sessions[0]?.id ?? null) : active,
    });
  }

  handleStatus({ session_id, status }: SessionStatusEvent) {
    const listed = this.snapshot.sessions.find((s) => s.id === session_id);
    if (typeof status === "string") {
      if (status.startsWith("Error:")) this.notify("error", status);
      else if (status.startsWith("Reconnecting")) this.notify("warning", RECONNECTING_TEXT);
      else if (status === "Running" && listed && statusText(listed.status).startsWith("Reconnecting"))
        this.notify("success", RECONNECTED_TEXT);
      else if (status.startsWith("Exited")) this.notify("info", "세션 " + status);
    }
    if (listed) {
      const text = statusText(status as SessionInfo["status"]);
      this.set({
        sessions: this.snapshot.sessions.map((s) => (s.id === session_id ? { ...s, status: text } : s)),
      });
    }
    if (status === "Closed" || status === "Disconnected") {
      listSessions().then(
        (sessions) => this.set({ sessions }),
        () => {},
      );
    }
  }
}
