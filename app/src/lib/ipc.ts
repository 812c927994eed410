// Command and event client: one function per back-end command the page uses
// and one subscription per back-end event. Thin on purpose: no state, no
// retries, no time-outs, no caching; results and error strings pass through
// untouched.

import { bridge, invoke, listen, type Unlisten } from "./bridge";
import type { CommandArgs, CommandName, CommandResults, EventName, EventPayloads } from "./contract.gen";
import { earlyOutputMaxBytes } from "./earlyOutput";

export type { Unlisten } from "./bridge";

// ---------------------------------------------------------------------------
// Bytes travel as JSON arrays of numbers 0-255 in both directions.

export type Bytes = number[];
export type ByteSource = string | Uint8Array | ArrayBuffer | ArrayLike<number>;

const encoder = new TextEncoder();

// Text is UTF-8 encoded; blobs and arrays are taken byte by byte.
export function toBytes(data: ByteSource): Bytes {
  if (typeof data === "string") return Array.from(encoder.encode(data));
  if (data instanceof ArrayBuffer) return Array.from(new Uint8Array(data));
  if (data instanceof Uint8Array) return Array.from(data);
  return Array.from(data, (b) => b & 0xff);
}

// Incoming bytes decoded as UTF-8 (invalid sequences become U+FFFD).
export function bytesToText(data: ArrayLike<number>): string {
  return new TextDecoder().decode(Uint8Array.from(data as ArrayLike<number>));
}

// ---------------------------------------------------------------------------
// Arguments: a key whose value is undefined is left out so the back end
// applies its default. Byte arrays and other arrays are passed as they are.

function isPlainObject(v: unknown): v is Record<string, unknown> {
  if (v === null || typeof v !== "object") return false;
  const proto = Object.getPrototypeOf(v);
  return proto === Object.prototype || proto === null;
}

export function compactArgs(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(args)) {
    if (v === undefined) continue;
    out[k] = isPlainObject(v) ? compactArgs(v) : v;
  }
  return out;
}

// A command by name, its arguments and its answer typed as the back end describes them
// (contract.gen.ts).
type ArgsOf<K extends CommandName> = CommandArgs[K];
function call<K extends CommandName>(
  cmd: K,
  ...args: Record<string, never> extends ArgsOf<K> ? [args?: ArgsOf<K>] : [args: ArgsOf<K>]
): Promise<Answer<K>> {
  return invoke<Answer<K>>(cmd, compactArgs((args[0] ?? {}) as Record<string, unknown>));
}
// A command that answers null answers nothing.
type Answer<K extends CommandName> = CommandResults[K] extends null ? void : CommandResults[K];

// ---------------------------------------------------------------------------
// Records. Their shapes are the back end's own (contract.gen.ts); the names here are
// the ones the page uses.

type Result<K extends CommandName> = CommandResults[K];
type Arg<K extends CommandName, A extends keyof CommandArgs[K]> = CommandArgs[K][A];

export type CreateSessionRequest = Arg<"create_session", "request">;
export type SessionAuth = CreateSessionRequest["auth"];
export type CreateLocalSessionRequest = Arg<"create_local_session", "request">;
// A session as listed; the page then shows the status texts "session:status" brings.
type ListedSession = Result<"list_sessions">[number];
export type SessionInfo = Omit<ListedSession, "kind" | "status"> & {
  kind?: ListedSession["kind"];
  status: ListedSession["status"] | string;
};
export type DirectoryListing = Result<"list_directory">;
export type RemoteEntry = DirectoryListing["entries"][number];
export type FileContent = Result<"read_remote_file">;

export type ScreenshotMode = "fullscreen" | "active_window";
export type ForwardPolicy = "exact" | "fallback_next" | "random_ephemeral";
export type ApprovalDecision = "allow_once" | "allow_session" | "deny";
export type CredentialKind = "password" | "passphrase";
export type OAuthProvider = "google";

// Records the page lists, edits and saves back: each as listed, and as the back end reads
// it when saved ("Input": members the back end defaults may be left out).
export type SessionProfile = Result<"list_profiles">[number];
export type SessionProfileInput = Arg<"save_profile", "profile">;
export type AutoForwardRule = SessionProfile["auto_forwards"][number];
export type LocalProfile = Result<"list_local_profiles">[number];
export type LocalProfileInput = Arg<"save_local_profile", "profile">;
export type GatewayProfile = Result<"list_gateways">[number];
export type GatewayProfileInput = Arg<"save_gateway", "gateway">;
export type McpServerInfo = Result<"mcp_list_servers">[number];
export type McpServerStatus = McpServerInfo["status"];
export type McpServerConfig = McpServerInfo["config"];
export type McpServerConfigInput = Arg<"mcp_register_server", "config">;
export type RoutedTool = Result<"mcp_list_tools">[number];
export type ToolDefinition = RoutedTool["tool"];
export type RoutedPrompt = Result<"mcp_list_prompts">[number];
export type PromptDefinition = RoutedPrompt["prompt"];
export type WindowLayout = NonNullable<Result<"load_window_layout">>;
export type WindowState = WindowLayout["windows"][number];
export type RelayStatus = Result<"mcp_relay_status">;
export type RemoteAccessResult = Result<"mcp_setup_remote_access">;
export type ServiceTokenStatus = Result<"load_service_token">;
export type ServiceTokenCheck = Result<"verify_service_token">;
export type OAuthStatus = Result<"oauth_status">;
export type AppInfo = Result<"get_app_info">;

// The page's own records, which the back end keeps and hands back as they came.
export interface TabData {
  type: "terminal";
  sessionId: string;
  label: string;
  customLabel?: string | null;
  [key: string]: unknown;
}

// As the back end hands them back, with the page's own tab data in them.
export type PendingTab = Omit<NonNullable<Result<"get_pending_tab">>, "tabData"> & { tabData: TabData };
export type MergeRequest = Omit<Result<"get_pending_merges">[number], "tabData"> & { tabData: TabData };

export interface Point {
  x: number;
  y: number;
}

export interface Size {
  width: number;
  height: number;
}

// ---------------------------------------------------------------------------
// Sessions and terminals

export const createSession = (request: CreateSessionRequest) =>
  call("create_session", { request });
export const createLocalSession = (request: CreateLocalSessionRequest) =>
  call("create_local_session", { request });
export const listSessions = () => call("list_sessions");
export const closeSession = (sessionId: string) => call("close_session", { sessionId });
export const writeSession = (sessionId: string, data: ByteSource) =>
  call("session_write", { sessionId, data: toBytes(data) });
export const resizeSession = (sessionId: string, cols: number, rows: number) =>
  call("session_resize", { sessionId, cols, rows });

// ---------------------------------------------------------------------------
// Files and transfers

export const uploadFile = (sessionId: string, localPath: string, filename: string) =>
  call("upload_file", { sessionId, localPath, filename });
export const uploadData = (
  sessionId: string,
  data: ByteSource,
  filename: string,
  remoteDirPath?: string,
) => call("upload_data", { sessionId, data: toBytes(data), filename, remoteDirPath });
export const getClipboardFiles = () => call("get_clipboard_files");
export const cancelTransfer = (transferId: string) => call("cancel_transfer", { transferId });

// Without a local path the file goes to the user's download folder under the
// remote file's own name.
export function downloadFile(sessionId: string, remotePath: string, localPath?: string) {
  const target = localPath ?? "__DOWNLOADS__/" + remotePath.slice(remotePath.lastIndexOf("/") + 1);
  return call("download_file", { sessionId, remotePath, localPath: target });
}

export const listDirectory = (sessionId: string, path: string) =>
  call("list_directory", { sessionId, path });
export const readRemoteFile = (sessionId: string, remotePath: string, maxSize?: number) =>
  call("read_remote_file", { sessionId, remotePath, maxSize });
export const writeRemoteFile = (sessionId: string, remotePath: string, content: ByteSource) =>
  call("write_remote_file", { sessionId, remotePath, content: toBytes(content) });
export const captureScreenshot = (mode: ScreenshotMode) =>
  call("capture_screenshot", { mode });

// ---------------------------------------------------------------------------
// Port forwarding and the browser

export const createForward = (
  sessionId: string,
  localPort: number,
  remoteHost: string,
  remotePort: number,
  policy?: ForwardPolicy,
) => call("create_forward", { sessionId, localPort, remoteHost, remotePort, policy });
export const closeForward = (forwardId: string) => call("close_forward", { forwardId });
export const openInBrowser = (url: string) => call("open_in_browser", { url });

// ---------------------------------------------------------------------------
// Agent approvals

export const respondApproval = (requestId: string, decision: ApprovalDecision) =>
  call("respond_approval", { requestId, decision });

// ---------------------------------------------------------------------------
// Profiles, gateways and their keychain secrets

export const saveProfile = (profile: SessionProfileInput) => call("save_profile", { profile });
export const listProfiles = () => call("list_profiles");
export const deleteProfile = (profileId: string) => call("delete_profile", { profileId });
export const storeProfileCredential = (profileId: string, kind: CredentialKind, secret: string) =>
  call("store_profile_credential", { profileId, kind, secret });
export const deleteProfileCredential = (profileId: string) =>
  call("delete_profile_credential", { profileId });
export const getProfileCredential = (profileId: string, kind: CredentialKind) =>
  call("get_profile_credential", { profileId, kind });
export const saveLocalProfile = (profile: LocalProfileInput) => call("save_local_profile", { profile });
export const listLocalProfiles = () => call("list_local_profiles");
export const deleteLocalProfile = (profileId: string) =>
  call("delete_local_profile", { profileId });
export const saveGateway = (gateway: GatewayProfileInput) => call("save_gateway", { gateway });
export const listGateways = () => call("list_gateways");
export const deleteGateway = (gatewayId: string) => call("delete_gateway", { gatewayId });
export const storeGatewayCredential = (gatewayId: string, kind: CredentialKind, secret: string) =>
  call("store_gateway_credential", { gatewayId, kind, secret });
export const getGatewayCredential = (gatewayId: string, kind: CredentialKind) =>
  call("get_gateway_credential", { gatewayId, kind });

// ---------------------------------------------------------------------------
// MCP servers, tools and the relay

export const mcpRegisterServer = (config: McpServerConfigInput) => call("mcp_register_server", { config });
export const mcpUpdateServer = (config: McpServerConfigInput) => call("mcp_update_server", { config });
export const mcpUnregisterServer = (serverId: string) =>
  call("mcp_unregister_server", { serverId });
export const mcpStartServer = (serverId: string) => call("mcp_start_server", { serverId });
export const mcpStopServer = (serverId: string) => call("mcp_stop_server", { serverId });
export const mcpListServers = () => call("mcp_list_servers");
export const mcpListTools = () => call("mcp_list_tools");
export const mcpListPrompts = () => call("mcp_list_prompts");
export const mcpStartRelay = () => call("mcp_start_relay");
export const mcpStopRelay = () => call("mcp_stop_relay");
export const mcpRelayStatus = () => call("mcp_relay_status");
export const mcpSetupRemoteAccess = (sessionId: string, relayPort?: number) =>
  call("mcp_setup_remote_access", { sessionId, relayPort });
export const mcpTeardownRemoteAccess = (sessionId: string, remotePort?: number) =>
  call("mcp_teardown_remote_access", { sessionId, remotePort });

// ---------------------------------------------------------------------------
// Service tokens

export const saveServiceToken = (serviceId: string, fields: Record<string, string>) =>
  call("save_service_token", { serviceId, fields });
export const loadServiceToken = (serviceId: string) =>
  call("load_service_token", { serviceId });
export const deleteServiceToken = (serviceId: string) =>
  call("delete_service_token", { serviceId });
export const verifyServiceToken = (serviceId: string, fields: Record<string, string>) =>
  call("verify_service_token", { serviceId, fields });

// ---------------------------------------------------------------------------
// Account and application

export const oauthConnect = (provider: OAuthProvider) => call("oauth_connect", { provider });
export const oauthStatus = (provider: OAuthProvider) => call("oauth_status", { provider });
export const oauthDisconnect = (provider: OAuthProvider) =>
  call("oauth_disconnect", { provider });
export const getAppInfo = () => call("get_app_info");
export const getThirdPartyLicenses = () => call("get_third_party_licenses");

// ---------------------------------------------------------------------------
// Windows and tab hand-over

export const createMiniWindow = (
  tabId: string,
  tabData: TabData,
  position?: Point,
  size?: Size,
  serializedBuffer?: string,
) => call("create_mini_window", { tabId, tabData, position, size, serializedBuffer });
export const transferTab = (
  sourceWindowId: string,
  targetWindowId: string,
  tabId: string,
  tabData: TabData,
  serializedBuffer?: string,
  insertIndex?: number,
) =>
  call("transfer_tab", {
    sourceWindowId,
    targetWindowId,
    tabId,
    tabData,
    serializedBuffer,
    insertIndex,
  });
// The tab data in them is the page's own record, kept by the back end as it came.
export const getPendingTab = (windowId: string) =>
  call("get_pending_tab", { windowId }) as Promise<PendingTab | null>;
export const requestMergeToMain = (
  windowId: string,
  tabId: string,
  tabData: TabData,
  serializedBuffer?: string,
) => call("request_merge_to_main", { windowId, tabId, tabData, serializedBuffer });
export const getPendingMerges = () => call("get_pending_merges") as Promise<MergeRequest[]>;
export const closeWindow = (windowId: string) => call("close_window", { windowId });
export const saveWindowLayout = (layout: WindowLayout) =>
  call("save_window_layout", { layout });
export const loadWindowLayout = () => call("load_window_layout");
// The theme's canvas ("#rrggbb"): what the windows show before their pages draw.
export const saveWindowCanvas = (color: string) => call("save_window_canvas", { color });

// ---------------------------------------------------------------------------
// Events. The handler gets the payload only; the returned unsubscribe comes at
// once, may be called any number of times, and once called no further payload
// reaches the handler.

function subscribe<E extends EventName>(event: E, handler: (payload: EventPayloads[E]) => void): Unlisten {
  return listen<EventPayloads[E]>(event, (e) => handler(e.payload));
}

// The one event whose bytes the binding hands over as a Uint8Array (they are many, and
// the emulator takes them as they are).
export type SessionOutputEvent = Omit<EventPayloads["session:output"], "data"> & { data: Uint8Array };
export type SessionStatusEvent = EventPayloads["session:status"];
export type TransferProgressEvent = EventPayloads["transfer:progress"];
export type TransferCompletedEvent = EventPayloads["transfer:completed"];
export type TransferFailedEvent = EventPayloads["transfer:failed"];
export type DownloadCompletedEvent = EventPayloads["download:completed"];
export type DownloadFailedEvent = EventPayloads["download:failed"];
export type ForwardCreatedEvent = EventPayloads["forward:created"];
export type ForwardErrorEvent = EventPayloads["forward:error"];
export type ForwardClosedEvent = EventPayloads["forward:closed"];
export type PortDetectedEvent = EventPayloads["port:detected"];
export type ApprovalRequiredEvent = EventPayloads["agent:approval_required"];
export type AgentCompletedEvent = EventPayloads["agent:completed"];
export type AgentDeniedEvent = EventPayloads["agent:denied"];
export type AgentFailedEvent = EventPayloads["agent:failed"];
export type AgentRequestEvent = AgentCompletedEvent | AgentDeniedEvent | AgentFailedEvent;
export type OAuthConnectedEvent = EventPayloads["oauth:connected"];
export type OAuthDisconnectedEvent = EventPayloads["oauth:disconnected"];
export type WindowClosingEvent = EventPayloads["window:closing"];

type Handler<T> = (payload: T) => void;


// Terminal output goes only to the handlers of its own session: one listener on the
// binding routes each chunk by its session id, so a chunk wakes its own terminal and
// no other. A handler may answer a promise that settles once it has taken the bytes in
// (its emulator parsed them); the binding tells the shell then, and the session's
// output waits meanwhile.
export type OutputHandler = (payload: SessionOutputEvent) => void | Promise<unknown>;
const outputRoutes = new Map<string, Set<OutputHandler>>();
// The binding the one listener was made on.
let outputBinding: unknown;

// A session starts sending before its view exists (its login banner and first prompt
// come before `create_session` answers): what it sends before any of it went to a
// handler in this page is kept, up to these bounds, and handed to each handler that
// comes meanwhile (a view made twice, as React's strict mode does, gets it again). It is
// taken in at once, so a session no view of this page shows (one in another window) is
// never held back. Past the bytes' bound the oldest gives way: the view opens on the
// newest output (the prompt), in one unbroken run. The bytes' bound is what the view's
// scrollback holds (./earlyOutput).
export const EARLY_OUTPUT_MAX_SESSIONS = 16;
// The chunks from `first` on are the ones kept; the places before it are emptied.
const earlyOutput = new Map<string, { chunks: (SessionOutputEvent | undefined)[]; first: number; size: number }>();
// Sessions whose output has gone to a handler live: from then on nothing is kept.
const liveSessions = new Set<string>();

function keepEarly(p: SessionOutputEvent) {
  let kept = earlyOutput.get(p.session_id);
  if (!kept) {
    if (earlyOutput.size >= EARLY_OUTPUT_MAX_SESSIONS) {
      // The oldest session still unviewed gives way.
      earlyOutput.delete(earlyOutput.keys().next().value as string);
    }
    earlyOutput.set(p.session_id, (kept = { chunks: [], first: 0, size: 0 }));
  }
  // A chunk larger than the bound on its own leaves its newest bytes.
  const max = earlyOutputMaxBytes();
  const data = p.data.length > max ? p.data.subarray(p.data.length - max) : p.data;
  while (kept.size + data.length > max) {
    kept.size -= kept.chunks[kept.first]!.data.length;
    kept.chunks[kept.first++] = undefined;
  }
  // The emptied places go once they are half the list, so that dropping one chunk at a
  // time from the front costs no copy of the rest each time.
  if (kept.first > 0 && kept.first * 2 >= kept.chunks.length) {
    kept.chunks = kept.chunks.slice(kept.first);
    kept.first = 0;
  }
  // A copy: the bytes are a view over the whole delivery they came in, which they would
  // otherwise keep alive for as long as they wait.
  kept.chunks.push({ ...p, data: data.slice() });
  kept.size += data.length;
}

function routeOutput(e: { payload: SessionOutputEvent }): void | Promise<unknown> {
  const handlers = outputRoutes.get(e.payload.session_id);
  if (!handlers) {
    if (!liveSessions.has(e.payload.session_id)) keepEarly(e.payload);
    return;
  }
  if (!liveSessions.has(e.payload.session_id)) {
    liveSessions.add(e.payload.session_id);
    earlyOutput.delete(e.payload.session_id);
  }
  let waits: Promise<unknown>[] | undefined;
  for (const h of Array.from(handlers)) {
    const done = h(e.payload);
    if (done) (waits ??= []).push(done);
  }
  if (waits) return waits.length === 1 ? waits[0] : Promise.all(waits);
}

// Puts the one output listener in place, so that output that comes before a session's
// view is kept for it; the page calls it before it creates or lists sessions.
export function keepSessionOutput(): void {
  if (outputBinding !== undefined && outputBinding === bridge()) return;
  listen<SessionOutputEvent>("session:output", routeOutput);
  outputBinding = bridge();
  earlyOutput.clear();
  liveSessions.clear();
}

export function onSessionOutput(sessionId: string, handler: OutputHandler): Unlisten {
  keepSessionOutput();
  let handlers = outputRoutes.get(sessionId);
  if (!handlers) outputRoutes.set(sessionId, (handlers = new Set()));
  const own = (p: SessionOutputEvent) => handler(p);
  handlers.add(own);
  // What came before it, ahead of anything later.
  const kept = earlyOutput.get(sessionId);
  for (const p of kept?.chunks.slice(kept.first) ?? []) void handler(p!);
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    handlers.delete(own);
    if (handlers.size === 0 && outputRoutes.get(sessionId) === handlers) outputRoutes.delete(sessionId);
  };
}
export const onSessionStatus = (h: Handler<EventPayloads["session:status"]>) => subscribe("session:status", h);
export const onTransferProgress = (h: Handler<EventPayloads["transfer:progress"]>) =>
  subscribe("transfer:progress", h);
export const onTransferCompleted = (h: Handler<EventPayloads["transfer:completed"]>) =>
  subscribe("transfer:completed", h);
export const onTransferFailed = (h: Handler<EventPayloads["transfer:failed"]>) => subscribe("transfer:failed", h);
export const onDownloadCompleted = (h: Handler<EventPayloads["download:completed"]>) =>
  subscribe("download:completed", h);
export const onDownloadFailed = (h: Handler<EventPayloads["download:failed"]>) => subscribe("download:failed", h);
export const onForwardCreated = (h: Handler<EventPayloads["forward:created"]>) => subscribe("forward:created", h);
export const onForwardError = (h: Handler<EventPayloads["forward:error"]>) => subscribe("forward:error", h);
export const onForwardClosed = (h: Handler<EventPayloads["forward:closed"]>) => subscribe("forward:closed", h);
export const onPortDetected = (h: Handler<EventPayloads["port:detected"]>) => subscribe("port:detected", h);
export const onApprovalRequired = (h: Handler<EventPayloads["agent:approval_required"]>) =>
  subscribe("agent:approval_required", h);
export const onAgentCompleted = (h: Handler<EventPayloads["agent:completed"]>) => subscribe("agent:completed", h);
export const onAgentDenied = (h: Handler<EventPayloads["agent:denied"]>) => subscribe("agent:denied", h);
export const onAgentFailed = (h: Handler<EventPayloads["agent:failed"]>) => subscribe("agent:failed", h);
export const onMcpServerStarted = (h: Handler<EventPayloads["mcp:server_started"]>) => subscribe("mcp:server_started", h);
export const onMcpServerStopped = (h: Handler<EventPayloads["mcp:server_stopped"]>) => subscribe("mcp:server_stopped", h);
export const onMcpServerError = (h: Handler<EventPayloads["mcp:server_error"]>) => subscribe("mcp:server_error", h);
export const onOAuthConnected = (h: Handler<EventPayloads["oauth:connected"]>) => subscribe("oauth:connected", h);
export const onOAuthDisconnected = (h: Handler<EventPayloads["oauth:disconnected"]>) => subscribe("oauth:disconnected", h);
export const onTabTransferred = (h: Handler<EventPayloads["tab:transferred"]>) =>
  subscribe("tab:transferred", h);
export const onTabRemoved = (h: Handler<EventPayloads["tab:removed"]>) => subscribe("tab:removed", h);
export const onWindowClosing = (h: Handler<EventPayloads["window:closing"]>) => subscribe("window:closing", h);
