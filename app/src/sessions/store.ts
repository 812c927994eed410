// The page's list of sessions, the calls that create and close them, and the
// session notices.
import { failureText } from "../lib/failure";
import {
  closeSession,
  createLocalSession,
  createSession,
  keepSessionOutput,
  listSessions,
  onSessionStatus,
  type CreateSessionRequest,
  type SessionInfo,
  type SessionStatusEvent,
  type Unlisten,
} from "../lib/ipc";
import { Store, merged } from "../lib/store";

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

export interface SessionsState {
  sessions: SessionInfo[];
  // The session this page created last: its tab takes the front when it is listed.
  createdSessionId: string | null;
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

export class SessionsStore extends Store<SessionsState> {
  private timers = new Map<string, ReturnType<typeof setTimeout>>();
  private unlisten: Unlisten | null = null;

  constructor() {
    super({ sessions: [], createdSessionId: null, notifications: [] });
  }

  private patch(p: Partial<SessionsState>) {
    this.set(merged(this.get(), p));
  }

  // Listens to status events, then lists the sessions once so that a page
  // loaded again shows the sessions that still run.
  async start(): Promise<void> {
    this.unlisten?.();
    // A new session's first output comes before its view: kept for the view from now on.
    keepSessionOutput();
    const un = onSessionStatus((e) => this.handleStatus(e));
    this.unlisten = un;
    try {
      const sessions = await listSessions();
      // A stop (or a later start) since then lets this listing go.
      if (this.unlisten === un) this.patch({ sessions });
    } catch (e) {
      console.warn("세션 목록 조회 실패:", e);
    }
  }

  stop() {
    this.unlisten?.();
    this.unlisten = null;
    for (const t of this.timers.values()) clearTimeout(t);
    this.timers.clear();
  }

  notify(type: NoticeType, message: string) {
    const notice: Notice = { id: newId(), type, message, timestamp: Date.now() };
    this.patch({ notifications: [...this.get().notifications, notice] });
    this.timers.set(
      notice.id,
      setTimeout(() => this.dismissNotification(notice.id), NOTICE_LIFETIME_MS),
    );
  }

  dismissNotification = (id: string) => {
    const t = this.timers.get(id);
    if (t !== undefined) clearTimeout(t);
    this.timers.delete(id);
    if (!this.get().notifications.some((n) => n.id === id)) return;
    this.patch({ notifications: this.get().notifications.filter((n) => n.id !== id) });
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
      this.patch({ sessions, createdSessionId: id });
    } catch (e) {
      // The session exists; it shows with the next listing.
      console.warn("세션 목록 조회 실패:", e);
      this.patch({ createdSessionId: id });
    }
  }

  async disconnect(sessionId: string): Promise<void> {
    await closeSession(sessionId);
    this.patch({ sessions: await listSessions() });
  }

  handleStatus({ session_id, status }: SessionStatusEvent) {
    const listed = this.get().sessions.find((s) => s.id === session_id);
    if (status.startsWith("Error:")) this.notify("error", status);
    else if (status.startsWith("Reconnecting")) this.notify("warning", RECONNECTING_TEXT);
    else if (status === "Running" && listed && statusText(listed.status).startsWith("Reconnecting"))
      this.notify("success", RECONNECTED_TEXT);
    else if (status.startsWith("Exited")) this.notify("info", "세션 " + status);
    if (listed) {
      this.patch({
        sessions: this.get().sessions.map((s) => (s.id === session_id ? { ...s, status } : s)),
      });
    }
    if (status === "Closed" || status === "Disconnected") {
      listSessions().then(
        (sessions) => this.patch({ sessions }),
        () => {},
      );
    }
  }
}
