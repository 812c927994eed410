import { describe, expect, it, onTestFinished, vi } from "vitest";
import type { BridgeEvent, QuorvelBridge } from "../src/lib/bridge";
import { installBridge } from "./support/bridge";
import * as ipc from "../src/lib/ipc";
import { EARLY_OUTPUT_CEILING_BYTES, EARLY_OUTPUT_ROW_BYTES, earlyOutputBytes, earlyOutputMaxBytes } from "../src/lib/earlyOutput";
import { TerminalSettingsStore } from "../src/terminal/settings";

const bridge = installBridge();

const tab: ipc.TabData = { type: "terminal", sessionId: "s1", label: "bash", customLabel: null };
const layout: ipc.WindowLayout = {
  windows: [{ id: "main", window_type: "Main", position: { x: 0, y: 0 }, size: { width: 0, height: 0 }, tabs: ["t1"], active_tab_id: null }],
  active_window_id: "main",
  saved_at: "2026-01-01T00:00:00.000Z",
};
const sshProfile: ipc.SessionProfileInput = { id: "p1", name: "n", host: "h", port: 22, username: "u", auth_type: "password", auto_forwards: [] };
const gateway: ipc.GatewayProfileInput = { id: "g1", name: "g", host: "h", port: 8022, auth_type: "password", connection_type: "tcp_proxy" };
const server: ipc.McpServerConfigInput = { id: "m1", name: "m", transport: { type: "stdio" }, command: "node" };

// Every command wrapper: the call, the command name and the exact argument
// object the back end must receive.
const commands: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
  ["createSession", () => ipc.createSession({ host: "h", port: 22, username: "u", auth: { type: "password", password: "p" }, cols: 80, rows: 24 }),
    "create_session", { request: { host: "h", port: 22, username: "u", auth: { type: "password", password: "p" }, cols: 80, rows: 24 } }],
  ["createLocalSession", () => ipc.createLocalSession({ cols: 80, rows: 24, shell_path: "/bin/sh" }),
    "create_local_session", { request: { cols: 80, rows: 24, shell_path: "/bin/sh" } }],
  ["listSessions", () => ipc.listSessions(), "list_sessions", {}],
  ["closeSession", () => ipc.closeSession("s1"), "close_session", { sessionId: "s1" }],
  ["writeSession", () => ipc.writeSession("s1", "ab"), "session_write", { sessionId: "s1", data: [97, 98] }],
  ["resizeSession", () => ipc.resizeSession("s1", 100, 30), "session_resize", { sessionId: "s1", cols: 100, rows: 30 }],
  ["uploadFile", () => ipc.uploadFile("s1", "/tmp/a", "a"), "upload_file", { sessionId: "s1", localPath: "/tmp/a", filename: "a" }],
  ["uploadData", () => ipc.uploadData("s1", new Uint8Array([0, 255]), "b.bin", "/srv"),
    "upload_data", { sessionId: "s1", data: [0, 255], filename: "b.bin", remoteDirPath: "/srv" }],
  ["getClipboardFiles", () => ipc.getClipboardFiles(), "get_clipboard_files", {}],
  ["cancelTransfer", () => ipc.cancelTransfer("t1"), "cancel_transfer", { transferId: "t1" }],
  ["downloadFile", () => ipc.downloadFile("s1", "/etc/hosts", "/home/u/h"),
    "download_file", { sessionId: "s1", remotePath: "/etc/hosts", localPath: "/home/u/h" }],
  ["listDirectory", () => ipc.listDirectory("s1", "~"), "list_directory", { sessionId: "s1", path: "~" }],
  ["readRemoteFile", () => ipc.readRemoteFile("s1", "/a", 1024), "read_remote_file", { sessionId: "s1", remotePath: "/a", maxSize: 1024 }],
  ["writeRemoteFile", () => ipc.writeRemoteFile("s1", "/a", "x"), "write_remote_file", { sessionId: "s1", remotePath: "/a", content: [120] }],
  ["captureScreenshot", () => ipc.captureScreenshot("active_window"), "capture_screenshot", { mode: "active_window" }],
  ["createForward", () => ipc.createForward("s1", 8080, "localhost", 80, "exact"),
    "create_forward", { sessionId: "s1", localPort: 8080, remoteHost: "localhost", remotePort: 80, policy: "exact" }],
  ["closeForward", () => ipc.closeForward("f1"), "close_forward", { forwardId: "f1" }],
  ["openInBrowser", () => ipc.openInBrowser("https://example.org/"), "open_in_browser", { url: "https://example.org/" }],
  ["respondApproval", () => ipc.respondApproval("r1", "allow_session"), "respond_approval", { requestId: "r1", decision: "allow_session" }],
  ["saveProfile", () => ipc.saveProfile(sshProfile), "save_profile", { profile: sshProfile }],
  ["listProfiles", () => ipc.listProfiles(), "list_profiles", {}],
  ["deleteProfile", () => ipc.deleteProfile("p1"), "delete_profile", { profileId: "p1" }],
  ["storeProfileCredential", () => ipc.storeProfileCredential("p1", "password", "pw"),
    "store_profile_credential", { profileId: "p1", kind: "password", secret: "pw" }],
  ["deleteProfileCredential", () => ipc.deleteProfileCredential("p1"), "delete_profile_credential", { profileId: "p1" }],
  ["getProfileCredential", () => ipc.getProfileCredential("p1", "passphrase"), "get_profile_credential", { profileId: "p1", kind: "passphrase" }],
  ["saveLocalProfile", () => ipc.saveLocalProfile({ id: "l1", name: "n" }), "save_local_profile", { profile: { id: "l1", name: "n" } }],
  ["listLocalProfiles", () => ipc.listLocalProfiles(), "list_local_profiles", {}],
  ["deleteLocalProfile", () => ipc.deleteLocalProfile("l1"), "delete_local_profile", { profileId: "l1" }],
  ["saveGateway", () => ipc.saveGateway(gateway), "save_gateway", { gateway }],
  ["listGateways", () => ipc.listGateways(), "list_gateways", {}],
  ["deleteGateway", () => ipc.deleteGateway("g1"), "delete_gateway", { gatewayId: "g1" }],
  ["storeGatewayCredential", () => ipc.storeGatewayCredential("g1", "password", "pw"),
    "store_gateway_credential", { gatewayId: "g1", kind: "password", secret: "pw" }],
  ["getGatewayCredential", () => ipc.getGatewayCredential("g1", "password"), "get_gateway_credential", { gatewayId: "g1", kind: "password" }],
  ["mcpRegisterServer", () => ipc.mcpRegisterServer(server), "mcp_register_server", { config: server }],
  ["mcpUpdateServer", () => ipc.mcpUpdateServer(server), "mcp_update_server", { config: server }],
  ["mcpUnregisterServer", () => ipc.mcpUnregisterServer("m1"), "mcp_unregister_server", { serverId: "m1" }],
  ["mcpStartServer", () => ipc.mcpStartServer("m1"), "mcp_start_server", { serverId: "m1" }],
  ["mcpStopServer", () => ipc.mcpStopServer("m1"), "mcp_stop_server", { serverId: "m1" }],
  ["mcpListServers", () => ipc.mcpListServers(), "mcp_list_servers", {}],
  ["mcpListTools", () => ipc.mcpListTools(), "mcp_list_tools", {}],
  ["mcpListPrompts", () => ipc.mcpListPrompts(), "mcp_list_prompts", {}],
  ["mcpStartRelay", () => ipc.mcpStartRelay(), "mcp_start_relay", {}],
  ["mcpStopRelay", () => ipc.mcpStopRelay(), "mcp_stop_relay", {}],
  ["mcpRelayStatus", () => ipc.mcpRelayStatus(), "mcp_relay_status", {}],
  ["mcpSetupRemoteAccess", () => ipc.mcpSetupRemoteAccess("s1", 9801), "mcp_setup_remote_access", { sessionId: "s1", relayPort: 9801 }],
  ["mcpTeardownRemoteAccess", () => ipc.mcpTeardownRemoteAccess("s1", 40000), "mcp_teardown_remote_access", { sessionId: "s1", remotePort: 40000 }],
  ["saveServiceToken", () => ipc.saveServiceToken("github", { token: "t" }), "save_service_token", { serviceId: "github", fields: { token: "t" } }],
  ["loadServiceToken", () => ipc.loadServiceToken("github"), "load_service_token", { serviceId: "github" }],
  ["deleteServiceToken", () => ipc.deleteServiceToken("github"), "delete_service_token", { serviceId: "github" }],
  ["verifyServiceToken", () => ipc.verifyServiceToken("jira", { email: "e", token: "t", url: "u" }),
    "verify_service_token", { serviceId: "jira", fields: { email: "e", token: "t", url: "u" } }],
  ["oauthConnect", () => ipc.oauthConnect("google"), "oauth_connect", { provider: "google" }],
  ["oauthStatus", () => ipc.oauthStatus("google"), "oauth_status", { provider: "google" }],
  ["oauthDisconnect", () => ipc.oauthDisconnect("google"), "oauth_disconnect", { provider: "google" }],
  ["getAppInfo", () => ipc.getAppInfo(), "get_app_info", {}],
  ["getThirdPartyLicenses", () => ipc.getThirdPartyLicenses(), "get_third_party_licenses", {}],
  ["createMiniWindow", () => ipc.createMiniWindow("t1", tab, { x: 1, y: 2 }, { width: 800, height: 500 }, "buf"),
    "create_mini_window", { tabId: "t1", tabData: tab, position: { x: 1, y: 2 }, size: { width: 800, height: 500 }, serializedBuffer: "buf" }],
  ["transferTab", () => ipc.transferTab("main", "mini-x", "t1", tab, "buf", 2),
    "transfer_tab", { sourceWindowId: "main", targetWindowId: "mini-x", tabId: "t1", tabData: tab, serializedBuffer: "buf", insertIndex: 2 }],
  ["getPendingTab", () => ipc.getPendingTab("mini-x"), "get_pending_tab", { windowId: "mini-x" }],
  ["requestMergeToMain", () => ipc.requestMergeToMain("mini-x", "t1", tab, "buf"),
    "request_merge_to_main", { windowId: "mini-x", tabId: "t1", tabData: tab, serializedBuffer: "buf" }],
  ["getPendingMerges", () => ipc.getPendingMerges(), "get_pending_merges", {}],
  ["closeWindow", () => ipc.closeWindow("mini-x"), "close_window", { windowId: "mini-x" }],
  ["saveWindowLayout", () => ipc.saveWindowLayout(layout), "save_window_layout", { layout }],
  ["loadWindowLayout", () => ipc.loadWindowLayout(), "load_window_layout", {}],
  ["saveWindowCanvas", () => ipc.saveWindowCanvas("#f5f7fa"), "save_window_canvas", { color: "#f5f7fa" }],
];

const subscriptions: [string, (h: (p: unknown) => void) => Promise<ipc.Unlisten>, string][] = [
  ["onSessionStatus", ipc.onSessionStatus, "session:status"],
  ["onTransferProgress", ipc.onTransferProgress, "transfer:progress"],
  ["onTransferCompleted", ipc.onTransferCompleted, "transfer:completed"],
  ["onTransferFailed", ipc.onTransferFailed, "transfer:failed"],
  ["onDownloadCompleted", ipc.onDownloadCompleted, "download:completed"],
  ["onDownloadFailed", ipc.onDownloadFailed, "download:failed"],
  ["onForwardCreated", ipc.onForwardCreated, "forward:created"],
  ["onForwardError", ipc.onForwardError, "forward:error"],
  ["onForwardClosed", ipc.onForwardClosed, "forward:closed"],
  ["onPortDetected", ipc.onPortDetected, "port:detected"],
  ["onApprovalRequired", ipc.onApprovalRequired, "agent:approval_required"],
  ["onAgentCompleted", ipc.onAgentCompleted, "agent:completed"],
  ["onAgentDenied", ipc.onAgentDenied, "agent:denied"],
  ["onAgentFailed", ipc.onAgentFailed, "agent:failed"],
  ["onMcpServerStarted", ipc.onMcpServerStarted, "mcp:server_started"],
  ["onMcpServerStopped", ipc.onMcpServerStopped, "mcp:server_stopped"],
  ["onMcpServerError", ipc.onMcpServerError, "mcp:server_error"],
  ["onOAuthConnected", ipc.onOAuthConnected, "oauth:connected"],
  ["onOAuthDisconnected", ipc.onOAuthDisconnected, "oauth:disconnected"],
  ["onTabTransferred", ipc.onTabTransferred, "tab:transferred"],
  ["onTabRemoved", ipc.onTabRemoved, "tab:removed"],
  ["onWindowClosing", ipc.onWindowClosing, "window:closing"],
] as never;

describe("command wrappers", () => {
  it.each(commands)("%s sends %s with its argument keys", async (_name, run, cmd, args) => {
    await run();
    expect(bridge().calls).toHaveLength(1);
    expect(bridge().last().cmd).toBe(cmd);
    expect(JSON.parse(bridge().last().wire)).toStrictEqual(args);
  });

  it("the module offers exactly these commands and subscriptions", () => {
    const exported = Object.keys(ipc).filter(
      (k) => typeof (ipc as Record<string, unknown>)[k] === "function" && /^[a-z]/.test(k),
    );
    const helpers = ["toBytes", "bytesToText", "compactArgs"];
    // Terminal output is subscribed by session (below), not through the generic table.
    const expected = [...commands.map((c) => c[0]), ...subscriptions.map((s) => s[0]), "onSessionOutput", "keepSessionOutput", ...helpers];
    expect(exported.sort()).toStrictEqual(expected.sort());
    expect(new Set(commands.map((c) => c[2])).size).toBe(64);
    expect(new Set(subscriptions.map((s) => s[2])).size).toBe(22);
  });

  it("downloadFile without a local path targets the download folder", async () => {
    await ipc.downloadFile("s1", "/var/log/syslog");
    expect(bridge().last().args).toStrictEqual({ sessionId: "s1", remotePath: "/var/log/syslog", localPath: "__DOWNLOADS__/syslog" });
    await ipc.downloadFile("s1", "/var/log/");
    expect(bridge().last().args.localPath).toBe("__DOWNLOADS__/");
    await ipc.downloadFile("s1", "notes.txt");
    expect(bridge().last().args.localPath).toBe("__DOWNLOADS__/notes.txt");
  });

  it("leaves out keys whose value is undefined", async () => {
    await ipc.mcpSetupRemoteAccess("s1");
    expect(bridge().last().args).toStrictEqual({ sessionId: "s1" });
    expect(bridge().last().wire).toBe('{"sessionId":"s1"}');

    const cases: [() => Promise<unknown>, Record<string, unknown>][] = [
      [() => ipc.mcpTeardownRemoteAccess("s1"), { sessionId: "s1" }],
      [() => ipc.readRemoteFile("s1", "/a"), { sessionId: "s1", remotePath: "/a" }],
      [() => ipc.uploadData("s1", "", "f"), { sessionId: "s1", data: [], filename: "f" }],
      [() => ipc.createForward("s1", 1, "h", 2), { sessionId: "s1", localPort: 1, remoteHost: "h", remotePort: 2 }],
      [() => ipc.createMiniWindow("t1", tab), { tabId: "t1", tabData: tab }],
      [() => ipc.requestMergeToMain("mini-x", "t1", tab), { windowId: "mini-x", tabId: "t1", tabData: tab }],
      [() => ipc.createLocalSession({ cols: 80, rows: 24, shell_path: undefined, working_dir: undefined }),
        { request: { cols: 80, rows: 24 } }],
    ];
    for (const [run, args] of cases) {
      await run();
      expect(Object.keys(bridge().last().args).sort()).toStrictEqual(Object.keys(args).sort());
      expect(bridge().last().args).toStrictEqual(args);
    }
    // null is a value, not an absent key.
    await ipc.requestMergeToMain("mini-x", "t1", { ...tab, customLabel: null });
    expect((bridge().last().args.tabData as Record<string, unknown>).customLabel).toBeNull();
  });
});

describe("bytes", () => {
  it("encodes text as UTF-8 numbers", async () => {
    await ipc.writeSession("s1", "é");
    expect(bridge().last().args.data).toStrictEqual([195, 169]);
    await ipc.writeSession("s1", "한\u0000😀");
    expect(bridge().last().args.data).toStrictEqual([0xed, 0x95, 0x9c, 0, 0xf0, 0x9f, 0x98, 0x80]);
    expect(bridge().last().wire).toBe('{"sessionId":"s1","data":[237,149,156,0,240,159,152,128]}');
  });

  it("takes blobs and buffers byte by byte as plain arrays", async () => {
    await ipc.uploadData("s1", new Uint8Array([1, 2, 255]).buffer, "x");
    expect(bridge().last().args.data).toStrictEqual([1, 2, 255]);
    expect(Array.isArray(bridge().last().args.data)).toBe(true);
    await ipc.writeRemoteFile("s1", "/f", new Uint8Array([0, 128]));
    expect(bridge().last().wire).toBe('{"sessionId":"s1","remotePath":"/f","content":[0,128]}');
  });

  it("decodes incoming bytes as UTF-8", () => {
    expect(ipc.bytesToText([195, 169, 0x21])).toBe("é!");
    expect(ipc.bytesToText([0xff])).toBe("\ufffd");
  });
});

describe("results and errors", () => {
  it("resolves the result untouched and rejects with the plain message", async () => {
    const png = [137, 80, 78, 71];
    bridge().reply = (cmd) =>
      cmd === "capture_screenshot" ? Promise.resolve(png) : Promise.reject("Command nope not found");
    await expect(ipc.captureScreenshot("fullscreen")).resolves.toBe(png);
    await expect(ipc.listSessions()).rejects.toBe("Command nope not found");
    expect(bridge().calls).toHaveLength(2); // no retry
  });

  it("rejects a command and refuses a subscription with a clear message outside the shell", async () => {
    delete (globalThis as { __QUORVEL__?: QuorvelBridge }).__QUORVEL__;
    await expect(ipc.listSessions()).rejects.toBe("Quorvel bridge is not available in this page");
    for (const subscribe of [() => ipc.onSessionOutput("s", () => {}), () => ipc.onSessionStatus(() => {})]) {
      let thrown: unknown;
      try {
        subscribe();
      } catch (e) {
        thrown = e;
      }
      expect(thrown).toBe("Quorvel bridge is not available in this page");
    }
  });
});

describe("subscriptions", () => {
  it.each(subscriptions)("%s listens to %s and hands over the payload only", async (_name, sub, event) => {
    const seen: unknown[] = [];
    const unlisten = await sub((p) => seen.push(p));
    const payload = { session_id: "s1", data: [104, 105] };
    bridge().emit(event, payload);
    bridge().emit(event === "session:output" ? "session:status" : "session:output", { other: true });
    expect(seen).toStrictEqual([payload]);
    expect(seen[0]).toBe(payload);
    unlisten();
  });

  it("hands a session's output to its own handlers only, and passes their promise back", async () => {
    const seen: string[] = [];
    const parsed = Promise.resolve();
    const unlistenA = await ipc.onSessionOutput("a", (p) => {
      seen.push("a" + p.data[0]);
      return parsed;
    });
    await ipc.onSessionOutput("b", (p) => void seen.push("b" + p.data[0]));
    expect(bridge().listenCount("session:output")).toBe(1);
    expect(bridge().deliver("session:output", { session_id: "a", data: [1] })).toStrictEqual([parsed]);
    expect(bridge().deliver("session:output", { session_id: "b", data: [2] })).toStrictEqual([undefined]);
    expect(bridge().deliver("session:output", { session_id: "c", data: [3] })).toStrictEqual([undefined]);
    unlistenA();
    bridge().deliver("session:output", { session_id: "a", data: [4] });
    expect(seen).toStrictEqual(["a1", "b2"]);
  });

  it("keeps a session's output from before it first went live to a handler, bounded, for each handler until then", async () => {
    ipc.keepSessionOutput();
    const chunk = (id: string, n: number, size = 1) => ({ session_id: id, data: new Uint8Array(size).fill(n) });
    // Taken in at once: nothing waits on a view that does not exist yet.
    expect(bridge().deliver("session:output", chunk("a", 1))).toStrictEqual([undefined]);
    bridge().deliver("session:output", chunk("b", 9));
    const seen: string[] = [];
    // A view made and dropped before any output went live to it (React's strict mode
    // mounts twice): the next one gets it all again, with what came in between.
    ipc.onSessionOutput("a", (p) => void seen.push("first" + p.data[0]))();
    bridge().deliver("session:output", chunk("a", 2));
    const un = ipc.onSessionOutput("a", (p) => void seen.push("a" + p.data[0]));
    bridge().deliver("session:output", chunk("a", 3));
    expect(seen).toStrictEqual(["first1", "a1", "a2", "a3"]);
    // Once output went live to a view, nothing more is kept: a later view does not replay it.
    un();
    bridge().deliver("session:output", chunk("a", 4));
    ipc.onSessionOutput("a", (p) => void seen.push("again" + p.data[0]));
    expect(seen).toStrictEqual(["first1", "a1", "a2", "a3"]);

    // Bounded per session: past the bound the oldest gives way, so what is kept is the
    // newest output in one run, never older output with a hole in it.
    // What the default scrollback of 5000 rows holds.
    const max = earlyOutputMaxBytes();
    expect(max).toBe(5000 * EARLY_OUTPUT_ROW_BYTES);
    const runs: [string, [number, number][], number[]][] = [
      // [session, chunks as [first byte, size], first bytes the view gets]
      ["c", [[1, max / 2], [2, max / 2], [3, max / 2]], [2, 3]],
      // 3 does not fit beside 1 and 2: keeping 4 without it would leave a hole.
      ["d", [[1, max / 2], [2, max / 4], [3, max / 2], [4, 10]], [2, 3, 4]],
      ["e", [[1, 10], [2, max]], [2]],
    ];
    for (const [id, chunks, want] of runs) {
      for (const [n, size] of chunks) bridge().deliver("session:output", chunk(id, n, size));
      const got: number[] = [];
      let bytes = 0;
      ipc.onSessionOutput(id, (p) => {
        got.push(p.data[0]);
        bytes += p.data.length;
      });
      expect([id, got], id).toStrictEqual([id, want]);
      expect(bytes, id).toBeLessThanOrEqual(max);
    }
    // One chunk past the bound on its own keeps its newest bytes.
    const tail = new Uint8Array(max + 3).fill(7);
    tail.set([8, 9], max + 1);
    bridge().deliver("session:output", { session_id: "f", data: tail });
    const f: Uint8Array[] = [];
    ipc.onSessionOutput("f", (p) => void f.push(p.data));
    expect(f.map((d) => [d.length, d[0], d[max - 2], d[max - 1]])).toStrictEqual([[max, 7, 8, 9]]);
    // Many small chunks over the bound: the newest of them, in order.
    const small = (3 * max) / 256;
    for (let i = 0; i < small; i++) bridge().deliver("session:output", chunk("g", i & 0xff, 256));
    const g: number[] = [];
    ipc.onSessionOutput("g", (p) => void g.push(p.data[0]));
    expect(g).toStrictEqual(Array.from({ length: max / 256 }, (_, i) => (small - max / 256 + i) & 0xff));

    // And in sessions: past the bound the session kept longest gives way ("b" above).
    for (let i = 0; i < ipc.EARLY_OUTPUT_MAX_SESSIONS; i++) bridge().deliver("session:output", chunk("s" + i, i));
    const b: number[] = [];
    const last: number[] = [];
    ipc.onSessionOutput("b", (p) => void b.push(p.data[0]));
    ipc.onSessionOutput("s" + (ipc.EARLY_OUTPUT_MAX_SESSIONS - 1), (p) => void last.push(p.data[0]));
    expect([b, last]).toStrictEqual([[], [ipc.EARLY_OUTPUT_MAX_SESSIONS - 1]]);
  });

  it("keeps what the scrollback holds: its rows in bytes, up to a ceiling, the default for a setting that is no number of rows", () => {
    const cases: [unknown, number][] = [
      [5000, 5000 * EARLY_OUTPUT_ROW_BYTES],
      [100, 100 * EARLY_OUTPUT_ROW_BYTES],
      [100000, 100000 * EARLY_OUTPUT_ROW_BYTES],
      [1e9, EARLY_OUTPUT_CEILING_BYTES],
      [Infinity, 5000 * EARLY_OUTPUT_ROW_BYTES],
      [0, 5000 * EARLY_OUTPUT_ROW_BYTES],
      [-3, 5000 * EARLY_OUTPUT_ROW_BYTES],
      ["lots", 5000 * EARLY_OUTPUT_ROW_BYTES],
      [undefined, 5000 * EARLY_OUTPUT_ROW_BYTES],
    ];
    expect(cases.map(([rows]) => earlyOutputBytes(rows))).toStrictEqual(cases.map(([, bytes]) => bytes));
    // 410 KB of a login (205 lines of 2,000 characters) fits what the default keeps.
    expect(earlyOutputBytes(5000)).toBeGreaterThan(205 * 2002);
  });

  it("a scrollback of 100 rows keeps the newest 25,600 bytes, set from the terminal settings", () => {
    const settings = new TerminalSettingsStore(undefined);
    onTestFinished(() => settings.updateSettings({ scrollback: 5000 }));
    settings.updateSettings({ scrollback: 100 });
    expect(earlyOutputMaxBytes()).toBe(100 * EARLY_OUTPUT_ROW_BYTES);
    ipc.keepSessionOutput();
    for (let i = 0; i < 200; i++) bridge().deliver("session:output", { session_id: "small", data: new Uint8Array(256).fill(i) });
    const got: number[] = [];
    ipc.onSessionOutput("small", (p) => void got.push(p.data[0]));
    expect(got).toStrictEqual(Array.from({ length: 100 }, (_, i) => 100 + i));
  });

  it("keeps the order of events", async () => {
    const seen: number[] = [];
    await ipc.onSessionOutput("s", (p) => void seen.push(p.data[0]));
    for (let i = 0; i < 1000; i++) bridge().emit("session:output", { session_id: "s", data: [i & 0xff] });
    expect(seen).toStrictEqual(Array.from({ length: 1000 }, (_, i) => i & 0xff));
  });

  it("an unsubscribe called twice is harmless", async () => {
    const seen: unknown[] = [];
    const unlisten = await ipc.onAgentDenied((p) => seen.push(p));
    bridge().emit("agent:denied", { request_id: "r1" });
    unlisten();
    expect(() => unlisten()).not.toThrow();
    expect(bridge().unlistenCalls).toBe(1);
    bridge().emit("agent:denied", { request_id: "r2" });
    expect(seen).toStrictEqual([{ request_id: "r1" }]);
  });

  // A binding that has put the handler in place but not yet answered its promise,
  // as the shell's may when an event comes first.
  const slowRegistration = () => {
    let resolve!: () => void;
    const answered = new Promise<void>((r) => (resolve = r));
    const listen = bridge().listen.bind(bridge());
    bridge().listen = (event, handler) => listen(event, handler).then(async (un) => (await answered, un));
    return resolve;
  };

  it.each([
    ["onSessionStatus", (h: (p: unknown) => void) => ipc.onSessionStatus(h), "session:status", { session_id: "s", status: "Running" }],
    ["onSessionOutput", (h: (p: unknown) => void) => ipc.onSessionOutput("s", h), "session:output", { session_id: "s", data: new Uint8Array([1]) }],
  ] as const)("%s answers its unsubscribe at once: events before it arrive, none after, and the binding lets go", async (_name, sub, event, payload) => {
    const answer = slowRegistration();
    const seen: unknown[] = [];
    const unlisten = sub((p) => seen.push(p));
    expect(typeof unlisten).toBe("function");
    bridge().emit(event, payload);
    unlisten();
    bridge().emit(event, payload);
    expect(seen).toStrictEqual([payload]);
    answer();
    await new Promise((r) => setTimeout(r, 0));
    bridge().emit(event, payload);
    expect(seen).toHaveLength(1);
    // The per-session output keeps its one shared listener; every other subscription is removed.
    expect(bridge().listenCount(event)).toBe(event === "session:output" ? 1 : 0);
  });

  it("an unsubscribe before the binding registered delivers nothing and removes the registration", async () => {
    const answer = slowRegistration();
    const seen: unknown[] = [];
    const unlisten = ipc.onTransferProgress((p) => seen.push(p));
    unlisten();
    bridge().emit("transfer:progress", { transfer_id: "t" });
    expect(bridge().listenCount("transfer:progress")).toBe(1);
    answer();
    await vi.waitFor(() => expect(bridge().unlistenCalls).toBe(1));
    expect(bridge().listenCount("transfer:progress")).toBe(0);
    bridge().emit("transfer:progress", { transfer_id: "t" });
    expect(seen).toStrictEqual([]);
  });

  it("a late event after unsubscribing does not reach the handler", async () => {
    // A binding that delivers one more event after unlisten (already queued).
    let late: ((e: BridgeEvent) => void) | undefined;
    bridge().listen = (_event, handler) => {
      late = handler as (e: BridgeEvent) => void;
      return Promise.resolve(() => {});
    };
    const seen: unknown[] = [];
    const unlisten = await ipc.onSessionStatus((p) => seen.push(p));
    unlisten();
    late!({ event: "session:status", payload: { session_id: "s", status: "Running" } });
    expect(seen).toHaveLength(0);
  });
});
