// Command and event client: one function per back-end command the page uses
// and one subscription per back-end event. Thin on purpose: no state, no
// retries, no time-outs, no caching; results and error strings pass through
// untouched.

import { bridge, invoke, listen, type Unlisten } from "./bridge";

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

function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(cmd, compactArgs(args));
}

// ---------------------------------------------------------------------------
// Records. Shapes are the back end's; fields the page does not read are kept
// open.

export type SessionAuth =
  | { type: "password"; password: string }
  | { type: "key_file"; path: string; passphrase?: string };

export interface CreateSessionRequest {
  host: string;
  port: number;
  username: string;
  auth: SessionAuth;
  gateway_id?: string;
  cols: number;
  rows: number;
}

export interface CreateLocalSessionRequest {
  cols: number;
  rows: number;
  shell_path?: string;
  working_dir?: string;
  env_overrides?: Record<string, string>;
}

export interface SessionInfo {
  id: string;
  kind?: "ssh" | "local";
  host: string;
  port: number;
  username: string;
  status: string | Record<string, unknown>;
}

export interface RemoteEntry {
  name: string;
  is_dir: boolean;
  is_symlink: boolean;
  size: number;
  permissions: string;
  owner: string;
  group: string;
  modified: number | string | null;
  symlink_target?: string | null;
}

export interface DirectoryListing {
  resolved_path: string;
  entries: RemoteEntry[];
}

export interface FileContent {
  data: Bytes;
  size: number;
  mime_type: string;
  is_text: boolean;
}

export type ScreenshotMode = "fullscreen" | "active_window";
export type ForwardPolicy = "exact" | "fallback_next" | "random_ephemeral";
export type ApprovalDecision = "allow_once" | "allow_session" | "deny";
export type CredentialKind = "password" | "passphrase";
export type OAuthProvider = "google";

export type SessionProfile = Record<string, unknown> & { id: string };
export type LocalProfile = Record<string, unknown> & { id: string };
export type GatewayProfile = Record<string, unknown> & { id: string };
export type McpServerConfig = Record<string, unknown> & { id: string };
export type McpServerInfo = Record<string, unknown>;
export type ToolDefinition = Record<string, unknown> & { name: string };
export type PromptDefinition = Record<string, unknown> & { name: string };
export interface WindowState {
  id: string;
  window_type: "Main" | "Mini";
  position: { x: number; y: number };
  size: { width: number; height: number };
  tabs: string[];
  active_tab_id: string | null;
}

export interface WindowLayout {
  windows: WindowState[];
  active_window_id: string;
  saved_at: string;
}

export interface RoutedTool {
  serverId: string;
  serverName: string;
  tool: ToolDefinition;
}

export interface RoutedPrompt {
  serverId: string;
  serverName: string;
  prompt: PromptDefinition;
}

export interface RelayStatus {
  running: boolean;
  port: number;
}

export interface RemoteAccessResult {
  relay_port: number;
  remote_port: number;
  session_id: string;
  status: string;
}

export interface ServiceTokenStatus {
  exists: boolean;
  token_masked?: string;
  url?: string;
  email?: string;
}

export interface ServiceTokenCheck {
  valid: boolean;
  status?: number;
  error?: string;
}

export interface OAuthStatus {
  status: "connected" | "disconnected";
  email: string | null;
  expires_at: string | number | null;
  granted_scopes: string[] | null;
}

export interface AppInfo {
  version: string;
  [key: string]: unknown;
}

export interface TabData {
  type: "terminal";
  sessionId: string;
  label: string;
  customLabel?: string | null;
  [key: string]: unknown;
}

export interface PendingTab {
  serializedBuffer: string | null;
  sourceWindowId: string;
  tabData: TabData;
  tabId: string;
}

export interface MergeRequest {
  serializedBuffer: string | null;
  tabData: TabData;
  tabId: string;
}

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
  call<string>("create_session", { request });
export const createLocalSession = (request: CreateLocalSessionRequest) =>
  call<string>("create_local_session", { request });
export const listSessions = () => call<SessionInfo[]>("list_sessions");
export const closeSession = (sessionId: string) => call<void>("close_session", { sessionId });
export const writeSession = (sessionId: string, data: ByteSource) =>
  call<void>("session_write", { sessionId, data: toBytes(data) });
export const resizeSession = (sessionId: string, cols: number, rows: number) =>
  call<void>("session_resize", { sessionId, cols, rows });

// ---------------------------------------------------------------------------
// Files and transfers

export const uploadFile = (sessionId: string, localPath: string, filename: string) =>
  call<string>("upload_file", { sessionId, localPath, filename });
export const uploadData = (
  sessionId: string,
  data: ByteSource,
  filename: string,
  remoteDirPath?: string,
) => call<string>("upload_data", { sessionId, data: toBytes(data), filename, remoteDirPath });
export const getClipboardFiles = () => call<string[]>("get_clipboard_files");
export const cancelTransfer = (transferId: string) => call<void>("cancel_transfer", { transferId });

// Without a local path the file goes to the user's download folder under the
// remote file's own name.
export function downloadFile(sessionId: string, remotePath: string, localPath?: string) {
  const target = localPath ?? "__DOWNLOADS__/" + remotePath.slice(remotePath.lastIndexOf("/") + 1);
  return call<string>("download_file", { sessionId, remotePath, localPath: target });
}

export const listDirectory = (sessionId: string, path: string) =>
  call<DirectoryListing>("list_directory", { sessionId, path });
export const readRemoteFile = (sessionId: string, remotePath: string, maxSize?: number) =>
  call<FileContent>("read_remote_file", { sessionId, remotePath, maxSize });
export const writeRemoteFile = (sessionId: string, remotePath: string, content: ByteSource) =>
  call<void>("write_remote_file", { sessionId, remotePath, content: toBytes(content) });
export const captureScreenshot = (mode: ScreenshotMode) =>
  call<Bytes>("capture_screenshot", { mode });

// ---------------------------------------------------------------------------
// Port forwarding and the browser

export const createForward = (
  sessionId: string,
  localPort: number,
  remoteHost: string,
  remotePort: number,
  policy?: ForwardPolicy,
) => call<string>("create_forward", { sessionId, localPort, remoteHost, remotePort, policy });
export const closeForward = (forwardId: string) => call<void>("close_forward", { forwardId });
export const openInBrowser = (url: string) => call<void>("open_in_browser", { url });

// ---------------------------------------------------------------------------
// Agent approvals

export const respondApproval = (requestId: string, decision: ApprovalDecision) =>
  call<void>("respond_approval", { requestId, decision });

// ---------------------------------------------------------------------------
// Profiles, gateways and their keychain secrets

export const saveProfile = (profile: SessionProfile) => call<void>("save_profile", { profile });
export const listProfiles = () => call<SessionProfile[]>("list_profiles");
export const deleteProfile = (profileId: string) => call<void>("delete_profile", { profileId });
export const storeProfileCredential = (profileId: string, kind: CredentialKind, secret: string) =>
  call<void>("store_profile_credential", { profileId, kind, secret });
export const deleteProfileCredential = (profileId: string) =>
  call<void>("delete_profile_credential", { profileId });
export const getProfileCredential = (profileId: string, kind: CredentialKind) =>
  call<string | null>("get_profile_credential", { profileId, kind });
export const saveLocalProfile = (profile: LocalProfile) =>
  call<void>("save_local_profile", { profile });
export const listLocalProfiles = () => call<LocalProfile[]>("list_local_profiles");
export const deleteLocalProfile = (profileId: string) =>
  call<void>("delete_local_profile", { profileId });
export const saveGateway = (gateway: GatewayProfile) => call<void>("save_gateway", { gateway });
export const listGateways = () => call<GatewayProfile[]>("list_gateways");
export const deleteGateway = (gatewayId: string) => call<void>("delete_gateway", { gatewayId });
export const storeGatewayCredential = (gatewayId: string, kind: CredentialKind, secret: string) =>
  call<void>("store_gateway_credential", { gatewayId, kind, secret });
export const getGatewayCredential = (gatewayId: string, kind: CredentialKind) =>
  call<string | null>("get_gateway_credential", { gatewayId, kind });

// ---------------------------------------------------------------------------
// MCP servers, tools and the relay

export const mcpRegisterServer = (config: McpServerConfig) =>
  call<void>("mcp_register_server", { config });
export const mcpUpdateServer = (config: McpServerConfig) =>
  call<void>("mcp_update_server", { config });
export const mcpUnregisterServer = (serverId: string) =>
  call<void>("mcp_unregister_server", { serverId });
export const mcpStartServer = (serverId: string) => call<void>("mcp_start_server", { serverId });
export const mcpStopServer = (serverId: string) => call<void>("mcp_stop_server", { serverId });
export const mcpListServers = () => call<McpServerInfo[]>("mcp_list_servers");
export const mcpListTools = () => call<RoutedTool[]>("mcp_list_tools");
export const mcpListPrompts = () => call<RoutedPrompt[]>("mcp_list_prompts");
export const mcpStartRelay = () => call<unknown>("mcp_start_relay");
export const mcpStopRelay = () => call<void>("mcp_stop_relay");
export const mcpRelayStatus = () => call<RelayStatus>("mcp_relay_status");
export const mcpSetupRemoteAccess = (sessionId: string, relayPort?: number) =>
  call<RemoteAccessResult>("mcp_setup_remote_access", { sessionId, relayPort });
export const mcpTeardownRemoteAccess = (sessionId: string, remotePort?: number) =>
  call<void>("mcp_teardown_remote_access", { sessionId, remotePort });

// ---------------------------------------------------------------------------
// Service tokens

export const saveServiceToken = (serviceId: string, fields: Record<string, string>) =>
  call<void>("save_service_token", { serviceId, fields });
export const loadServiceToken = (serviceId: string) =>
  call<ServiceTokenStatus>("load_service_token", { serviceId });
export const deleteServiceToken = (serviceId: string) =>
  call<void>("delete_service_token", { serviceId });
export const verifyServiceToken = (serviceId: string, fields: Record<string, string>) =>
  call<ServiceTokenCheck>("verify_service_token", { serviceId, fields });

// ---------------------------------------------------------------------------
// Account and application

export const oauthConnect = (provider: OAuthProvider) => call<unknown>("oauth_connect", { provider });
export const oauthStatus = (provider: OAuthProvider) => call<OAuthStatus>("oauth_status", { provider });
export const oauthDisconnect = (provider: OAuthProvider) =>
  call<void>("oauth_disconnect", { provider });
export const getAppInfo = () => call<AppInfo>("get_app_info");
export const getThirdPartyLicenses = () => call<string>("get_third_party_licenses");

// ---------------------------------------------------------------------------
// Windows and tab hand-over

export const createMiniWindow = (
  tabId: string,
  tabData: TabData,
  position?: Point,
  size?: Size,
  serializedBuffer?: string,
) => call<string>("create_mini_window", { tabId, tabData, position, size, serializedBuffer });
export const transferTab = (
  sourceWindowId: string,
  targetWindowId: string,
  tabId: string,
  tabData: TabData,
  serializedBuffer?: string,
  insertIndex?: number,
) =>
  call<void>("transfer_tab", {
    sourceWindowId,
    targetWindowId,
    tabId,
    tabData,
    serializedBuffer,
    insertIndex,
  });
export const getPendingTab = (windowId: string) =>
  call<PendingTab | null>("get_pending_tab", { windowId });
export const requestMergeToMain = (
  windowId: string,
  tabId: string,
  tabData: TabData,
  serializedBuffer?: string,
) => call<void>("request_merge_to_main", { windowId, tabId, tabData, serializedBuffer });
export const getPendingMerges = () => call<MergeRequest[]>("get_pending_merges");
export const closeWindow = (windowId: string) => call<void>("close_window", { windowId });
export const saveWindowLayout = (layout: WindowLayout) =>
  call<void>("save_window_layout", { layout });
export const loadWindowLayout = () => call<WindowLayout | null>("load_window_layout");
// The theme's canvas ("#rrggbb"): what the windows show before their pages draw.
export const saveWindowCanvas = (color: string) => call<void>("save_window_canvas", { color });

// ---------------------------------------------------------------------------
// Events. The handler gets the payload only; the returned unsubscribe comes at
// once, may be called any number of times, and once called no further payload
// reaches the handler.

function subscribe<T>(event: string, handler: (payload: T) => void): Unlisten {
  return listen<T>(event, (e) => handler(e.payload));
}

// The one event whose bytes the binding hands over as a Uint8Array (they are many, and
// the emulator takes them as they are).
export interface SessionOutputEvent {
  session_id: string;
  data: Uint8Array;
}
export interface SessionStatusEvent {
  session_id: string;
  status: string;
}
export interface TransferProgressEvent {
  transfer_id: string;
  session_id: string;
  bytes_sent: number;
  total_bytes: number;
  percentage: number;
}
export interface TransferCompletedEvent {
  transfer_id: string;
  session_id: string;
  filename: string;
  remote_path: string;
}
export interface TransferFailedEvent {
  transfer_id: string;
  session_id: string;
  error: string;
}
export interface DownloadCompletedEvent {
  transfer_id: string;
  session_id: string;
  filename: string;
  local_path: string;
}
export type DownloadFailedEvent = TransferFailedEvent;
export interface ForwardCreatedEvent {
  forward_id: string;
  session_id: string;
  local_port: number;
  remote_host: string;
  remote_port: number;
  suggested_url: string;
}
export interface ForwardErrorEvent {
  forward_id: string;
  session_id?: string;
  error: string;
}
export interface ForwardClosedEvent {
  forward_id: string;
  session_id?: string;
}
export interface PortDetectedEvent {
  session_id: string;
  host: string;
  port: number;
  scheme: string;
  label?: string | null;
}
export interface ApprovalRequiredEvent {
  request_id: string;
  session_id: string;
  capability: unknown;
  params: unknown;
  auto_approved?: boolean;
}
export interface AgentRequestEvent {
  request_id: string;
  session_id?: string;
  capability?: unknown;
  [key: string]: unknown;
}
export interface OAuthEvent {
  provider: string;
  [key: string]: unknown;
}
export interface WindowClosingEvent {
  windowId: string;
  [key: string]: unknown;
}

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

function routeOutput(e: { payload: SessionOutputEvent }): void | Promise<unknown> {
  const handlers = outputRoutes.get(e.payload.session_id);
  if (!handlers) return;
  let waits: Promise<unknown>[] | undefined;
  for (const h of Array.from(handlers)) {
    const done = h(e.payload);
    if (done) (waits ??= []).push(done);
  }
  if (waits) return waits.length === 1 ? waits[0] : Promise.all(waits);
}

export function onSessionOutput(sessionId: string, handler: OutputHandler): Unlisten {
  if (outputBinding === undefined || outputBinding !== bridge()) {
    listen<SessionOutputEvent>("session:output", routeOutput);
    outputBinding = bridge();
  }
  let handlers = outputRoutes.get(sessionId);
  if (!handlers) outputRoutes.set(sessionId, (handlers = new Set()));
  const own = (p: SessionOutputEvent) => handler(p);
  handlers.add(own);
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    handlers.delete(own);
    if (handlers.size === 0 && outputRoutes.get(sessionId) === handlers) outputRoutes.delete(sessionId);
  };
}
export const onSessionStatus = (h: Handler<SessionStatusEvent>) => subscribe("session:status", h);
export const onTransferProgress = (h: Handler<TransferProgressEvent>) =>
  subscribe("transfer:progress", h);
export const onTransferCompleted = (h: Handler<TransferCompletedEvent>) =>
  subscribe("transfer:completed", h);
export const onTransferFailed = (h: Handler<TransferFailedEvent>) => subscribe("transfer:failed", h);
export const onDownloadCompleted = (h: Handler<DownloadCompletedEvent>) =>
  subscribe("download:completed", h);
export const onDownloadFailed = (h: Handler<DownloadFailedEvent>) => subscribe("download:failed", h);
export const onForwardCreated = (h: Handler<ForwardCreatedEvent>) => subscribe("forward:created", h);
export const onForwardError = (h: Handler<ForwardErrorEvent>) => subscribe("forward:error", h);
export const onForwardClosed = (h: Handler<ForwardClosedEvent>) => subscribe("forward:closed", h);
export const onPortDetected = (h: Handler<PortDetectedEvent>) => subscribe("port:detected", h);
export const onApprovalRequired = (h: Handler<ApprovalRequiredEvent>) =>
  subscribe("agent:approval_required", h);
export const onAgentCompleted = (h: Handler<AgentRequestEvent>) => subscribe("agent:completed", h);
export const onAgentDenied = (h: Handler<AgentRequestEvent>) => subscribe("agent:denied", h);
export const onAgentFailed = (h: Handler<AgentRequestEvent>) => subscribe("agent:failed", h);
export const onMcpServerStarted = (h: Handler<unknown>) => subscribe("mcp:server_started", h);
export const onMcpServerStopped = (h: Handler<unknown>) => subscribe("mcp:server_stopped", h);
export const onMcpServerError = (h: Handler<unknown>) => subscribe("mcp:server_error", h);
export const onOAuthConnected = (h: Handler<OAuthEvent>) => subscribe("oauth:connected", h);
export const onOAuthDisconnected = (h: Handler<OAuthEvent>) => subscribe("oauth:disconnected", h);
export const onTabTransferred = (h: Handler<Record<string, unknown>>) =>
  subscribe("tab:transferred", h);
export const onTabRemoved = (h: Handler<Record<string, unknown>>) => subscribe("tab:removed", h);
export const onWindowClosing = (h: Handler<WindowClosingEvent>) => subscribe("window:closing", h);
