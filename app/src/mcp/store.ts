// The page's lists of MCP servers, tools and prompts, and the pure rules the
// MCP panel and its dialogs follow.
import {
  mcpListPrompts,
  mcpListServers,
  mcpListTools,
  mcpRegisterServer,
  mcpRelayStatus,
  mcpSetupRemoteAccess,
  mcpStartRelay,
  mcpStartServer,
  mcpStopRelay,
  mcpStopServer,
  mcpTeardownRemoteAccess,
  mcpUnregisterServer,
  mcpUpdateServer,
  onMcpServerError,
  onMcpServerStarted,
  onMcpServerStopped,
  type McpServerConfig,
  type McpServerConfigInput,
  type McpServerInfo,
  type McpServerStatus,
  type RelayStatus,
  type RoutedPrompt,
  type RoutedTool,
  type SessionInfo,
  type Unlisten,
} from "../lib/ipc";
import { Store, merged } from "../lib/store";

export const RELAY_REFRESH_DELAY_MS = 500;

export interface McpState {
  servers: McpServerInfo[];
  tools: RoutedTool[];
  prompts: RoutedPrompt[];
  relayStatus: RelayStatus;
  // The sessions given relay access from this page.
  forwarded: ForwardedSession[];
  // The server dialog: open, and the record it edits (null: a new server).
  dialog: { open: boolean; config: McpServerConfig | null };
}

export class McpServerStore extends Store<McpState> {
  // The back end lists a server that failed to start as merely registered;
  // the failure its error event named is kept until the server runs.
  private failures = new Map<string, string>();
  private unlisten: Unlisten[] = [];

  constructor() {
    super({
      servers: [],
      tools: [],
      prompts: [],
      relayStatus: { running: false, port: 9800 },
      forwarded: [],
      dialog: { open: false, config: null },
    });
  }

  private patch(p: Partial<McpState>) {
    this.set(merged(this.get(), p));
  }

  // Listens to the server events and reads the lists and the relay's state once.
  start() {
    this.stop();
    const again = () => void this.refresh();
    this.unlisten = [
      onMcpServerStarted((p) => {
        // The Google servers' start after sign-in names its server only as "serverId" and
        // drops no failure: the listing that follows shows the server's own state.
        if ("server_id" in p) this.failures.delete(p.server_id);
        again();
      }),
      onMcpServerStopped(again),
      onMcpServerError((p) => {
        if (p.server_id !== "") this.failures.set(p.server_id, p.error);
        again();
      }),
    ];
    void this.refresh();
    void this.readRelayStatus();
  }

  stop() {
    for (const u of this.unlisten.splice(0)) u();
  }

  // All three or none: a half-replaced view would pair tools with servers
  // they no longer belong to.
  async refresh(): Promise<void> {
    try {
      const [servers, tools, prompts] = await Promise.all([mcpListServers(), mcpListTools(), mcpListPrompts()]);
      this.patch({ servers: servers.map((s) => this.withFailure(s)), tools, prompts });
    } catch {
      // The lists stay as they were until the next refresh.
    }
  }

  private withFailure(info: McpServerInfo): McpServerInfo {
    const id = info.config.id;
    const failure = this.failures.get(id);
    if (info.status === "running") this.failures.delete(id);
    else if (failure !== undefined && info.status === "registered") return { ...info, status: { error: failure } };
    return info;
  }

  private async then<T>(command: Promise<T>): Promise<void> {
    await command;
    await this.refresh();
  }

  registerServer = (config: McpServerConfigInput) => this.then(mcpRegisterServer(config));
  updateServer = (config: McpServerConfigInput) => {
    this.failures.delete(config.id);
    return this.then(mcpUpdateServer(config));
  };
  unregisterServer = (id: string) => {
    this.failures.delete(id);
    return this.then(mcpUnregisterServer(id));
  };
  startServer = (id: string) => this.then(mcpStartServer(id));
  stopServer = (id: string) => this.then(mcpStopServer(id));

  // ---- the relay and the sessions it serves

  readRelayStatus = () =>
    mcpRelayStatus().then(
      (relayStatus) => this.patch({ relayStatus }),
      () => {},
    );

  toggleRelay = async () => {
    try {
      if (this.get().relayStatus.running) await mcpStopRelay();
      else await mcpStartRelay();
      this.patch({ relayStatus: await mcpRelayStatus() });
      // Starting the relay also starts the servers that are due.
      setTimeout(() => void this.refresh(), RELAY_REFRESH_DELAY_MS);
    } catch (e) {
      console.error("릴레이 토글 실패:", e);
      await this.readRelayStatus();
    }
  };

  // `session`: the listed session, whose host and user the entry shows.
  async setupRemoteAccess(sessionId: string, session: SessionInfo | undefined): Promise<void> {
    const r = await mcpSetupRemoteAccess(sessionId);
    if (session) {
      const entry = { sessionId, host: session.host, username: session.username, remotePort: r.remote_port };
      this.patch({ forwarded: withForwarded(this.get().forwarded, entry) });
    }
  }

  teardownRemoteAccess = async (sessionId: string) => {
    const entry = this.get().forwarded.find((f) => f.sessionId === sessionId);
    await mcpTeardownRemoteAccess(sessionId, entry?.remotePort);
    this.patch({ forwarded: this.get().forwarded.filter((f) => f.sessionId !== sessionId) });
  };

  // Sessions no longer listed lose their entries.
  keepListed(sessions: SessionInfo[]) {
    this.patch({ forwarded: keepListed(this.get().forwarded, sessions) });
  }

  // ---- the server dialog

  openAdd = () => this.patch({ dialog: { open: true, config: null } });

  openEdit = (id: string) => {
    const found = this.get().servers.find((s) => s.config.id === id);
    if (found) this.patch({ dialog: { open: true, config: found.config } });
  };

  closeDialog = () => this.patch({ dialog: { open: false, config: null } });

  submitDialog = (config: McpServerConfigInput) => {
    const op = this.get().dialog.config ? this.updateServer : this.registerServer;
    void op(config).catch(() => {});
  };
}

// ---------------------------------------------------------------------------
// Reading the server views

export const transportType = (c: McpServerConfig): McpServerConfig["transport"]["type"] => c.transport.type;

export const isRunning = (status: McpServerStatus) => status === "running";

export const statusError = (status: McpServerStatus): string | null => (typeof status === "string" ? null : status.error);

export const argsOf = (c: McpServerConfig): string[] => c.args ?? [];

export function commandLine(c: McpServerConfig): string | null {
  if (c.command === undefined || c.command === "") return null;
  return [c.command, ...argsOf(c)].join(" ");
}

export const externalServers = (servers: McpServerInfo[]): McpServerInfo[] =>
  servers.filter((s) => transportType(s.config) !== "builtin");

export function runningCount(servers: McpServerInfo[]): { running: number; total: number } {
  return { running: servers.filter((s) => isRunning(s.status)).length, total: servers.length };
}

// ---------------------------------------------------------------------------
// The built-in service groups

export interface BuiltinServiceGroup {
  key: string;
  label: string;
  handlerIds: string[];
  subtext?: string;
  oauth?: "google";
  autoStart?: boolean;
  tokenService?: boolean;
}

export const builtinServiceGroups: readonly BuiltinServiceGroup[] = [
  {
    key: "google-workspace",
    label: "Google Workspace",
    handlerIds: ["gmail-builtin", "calendar-builtin", "drive-builtin"],
    subtext: "Gmail · Calendar · Drive",
    oauth: "google",
  },
  { key: "system-tools", label: "System Tools", handlerIds: ["system-builtin"], autoStart: true },
  { key: "http-fetch", label: "HTTP Fetch", handlerIds: ["fetch-builtin"], autoStart: true },
  { key: "slack", label: "Slack", handlerIds: ["slack-builtin"], tokenService: true },
  { key: "notion", label: "Notion", handlerIds: ["notion-builtin"], tokenService: true },
  { key: "jira", label: "Jira", handlerIds: ["jira-builtin"], tokenService: true },
  { key: "github", label: "GitHub", handlerIds: ["github-builtin"], tokenService: true },
];

export function groupRunning(group: BuiltinServiceGroup, servers: McpServerInfo[]): boolean {
  return servers.some((s) => transportType(s.config) === "builtin" && group.handlerIds.includes(s.config.id) && isRunning(s.status));
}

export function scopesLine(group: BuiltinServiceGroup, scopes: string[] | null | undefined): string {
  const names: [string, string][] = [
    ["gmail", "Gmail"],
    ["calendar", "Calendar"],
    ["drive", "Drive"],
  ];
  const found = names.filter(([part]) => (scopes ?? []).some((s) => s.includes(part))).map(([, n]) => n);
  return found.length > 0 ? found.join(" · ") : (group.subtext ?? "");
}

// ---------------------------------------------------------------------------
// Relay access of sessions

export interface ForwardedSession {
  sessionId: string;
  host: string;
  username: string;
  remotePort: number;
}

export const sessionLabel = (s: Pick<SessionInfo, "id" | "host" | "username">, labels: Record<string, string>) =>
  labels[s.id] ?? `${s.username}@${s.host}`;

export function eligibleSessions(sessions: SessionInfo[], forwarded: ForwardedSession[]): SessionInfo[] {
  return sessions.filter((s) => s.status === "Running" && !forwarded.some((f) => f.sessionId === s.id));
}

export function withForwarded(list: ForwardedSession[], entry: ForwardedSession): ForwardedSession[] {
  return [...list.filter((f) => f.sessionId !== entry.sessionId), entry];
}

export function keepListed(list: ForwardedSession[], sessions: SessionInfo[]): ForwardedSession[] {
  const kept = list.filter((f) => sessions.some((s) => s.id === f.sessionId));
  return kept.length === list.length ? list : kept;
}

// ---------------------------------------------------------------------------
// The server dialog's record

export interface EnvRow {
  key: string;
  value: string;
}

export interface ServerForm {
  name: string;
  command: string;
  args: string;
  url: string;
  env: EnvRow[];
  autoStart: boolean;
}

export function formFrom(config: McpServerConfig | null): ServerForm {
  if (!config) return { name: "", command: "", args: "", url: "", env: [], autoStart: false };
  return {
    name: config.name,
    command: config.command ?? "",
    args: argsOf(config).join(" "),
    url: config.transport.type === "http" ? config.transport.url : "",
    env: Object.entries(config.env ?? {}).map(([key, value]) => ({ key, value })),
    autoStart: config.autoStart,
  };
}

export const isHttp = (config: McpServerConfig | null) => config !== null && transportType(config) === "http";

export function formComplete(form: ServerForm, editing: McpServerConfig | null): boolean {
  const target = isHttp(editing) ? form.url : form.command;
  return form.name.trim() !== "" && target.trim() !== "";
}

// An edited record keeps its transport and every member the dialog does not
// show; a new one is a stdio server.
export function configFrom(form: ServerForm, editing: McpServerConfig | null, newId: () => string): McpServerConfigInput {
  const env: Record<string, string> = {};
  for (const row of form.env) if (row.key.trim() !== "") env[row.key.trim()] = row.value;
  const base = editing ? { ...editing } : { id: newId(), transport: { type: "stdio" as const } };
  const config: McpServerConfigInput = { ...base, name: form.name.trim(), autoStart: form.autoStart };
  if (editing !== null && editing.transport.type === "http") {
    // The dialog shows the address in place of the command line.
    config.transport = { ...editing.transport, url: form.url.trim() };
  } else {
    config.command = form.command.trim();
    config.args = form.args.trim() === "" ? [] : form.args.trim().split(/\s+/);
  }
  if (Object.keys(env).length > 0) config.env = env;
  else delete config.env;
  return config;
}
