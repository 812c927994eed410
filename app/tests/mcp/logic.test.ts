import { describe, expect, it } from "vitest";
import {
  builtinServiceGroups,
  configFrom,
  eligibleSessions,
  formComplete,
  formFrom,
  groupRunning,
  keepListed,
  scopesLine,
  withForwarded,
  type ServerForm,
} from "../../src/mcp/store";
import { verificationText } from "../../src/mcp/tokens";
import type { McpServerConfig, McpServerInfo, McpServerStatus, SessionInfo } from "../../src/lib/ipc";

const form = (p: Partial<ServerForm>): ServerForm => ({ ...formFrom(null), ...p });
const fixedId = () => "new-id";
const listed = (config: McpServerConfig, status: McpServerStatus): McpServerInfo => ({
  config, status, serverInfo: null, capabilities: null, tools: [], resources: [], prompts: [],
});
const builtin = (id: string, status: McpServerStatus) =>
  listed({ id, name: id, transport: { type: "builtin", handler_id: id }, autoStart: false }, status);
const google = builtinServiceGroups[0];

describe("server dialog record", () => {
  it.each([
    ["  a   b  ", ["a", "b"]],
    ["a\tb", ["a", "b"]],
    ["", []],
    ["   ", []],
    ["one", ["one"]],
  ])("arguments %j become %j", (args, expected) => {
    expect(configFrom(form({ name: "n", command: "c", args }), null, fixedId).args).toStrictEqual(expected);
  });

  it("a new record is a trimmed stdio server with a fresh id", () => {
    const c = configFrom(form({ name: "  My server ", command: " node ", autoStart: true }), null, fixedId);
    expect(c).toStrictEqual({ id: "new-id", name: "My server", transport: { type: "stdio" }, command: "node", args: [], autoStart: true });
  });

  it.each([
    [[{ key: " A ", value: " 1 " }, { key: "  ", value: "x" }, { key: "A", value: "2" }], { A: "2" }],
    [[{ key: "A", value: " spaced " }], { A: " spaced " }],
    [[{ key: "", value: "dropped" }], undefined],
    [[], undefined],
  ])("environment rows %j give %j", (env, expected) => {
    const c = configFrom(form({ name: "n", command: "c", env }), null, fixedId);
    expect(c.env).toStrictEqual(expected);
    expect("env" in c).toBe(expected !== undefined);
  });

  it("editing keeps the id, the transport and members the dialog does not show", () => {
    // Members this page does not know (a newer back end's) are kept as well.
    const stdio = { id: "s1", name: "old", transport: { type: "stdio" }, command: "x", args: ["y"], env: { K: "v" }, cwd: "/srv", autoStart: true } as McpServerConfig;
    const edited = configFrom({ ...formFrom(stdio), env: [] }, stdio, fixedId);
    expect(edited).toStrictEqual({ id: "s1", name: "old", transport: { type: "stdio" }, command: "x", args: ["y"], cwd: "/srv", autoStart: true });

    const http = { id: "h1", name: "remote", transport: { type: "http", url: "http://127.0.0.1:9/mcp", headers: { a: "b" } }, autoStart: false } as McpServerConfig;
    const f = formFrom(http);
    expect(f.url).toBe("http://127.0.0.1:9/mcp");
    expect(formComplete(f, http)).toBe(true);
    expect(configFrom({ ...f, name: "renamed" }, http, fixedId)).toStrictEqual({ ...http, name: "renamed" });
  });

  it.each([
    [form({ name: "n", command: "c" }), null, true],
    [form({ name: " ", command: "c" }), null, false],
    [form({ name: "n", command: "  " }), null, false],
    [form({ name: "n", url: " " }), { id: "h", transport: { type: "http", url: "" } }, false],
  ] as const)("form %#: complete is %s", (f, editing, expected) => {
    expect(formComplete(f, editing as McpServerConfig | null)).toBe(expected);
  });

  it("fills the form from a record, environment in the map's order", () => {
    expect(formFrom({ id: "a", name: "A", transport: { type: "stdio" }, command: "npx", args: ["-y", "pkg"], env: { Z: "1", B: "2" }, autoStart: true })).toStrictEqual({
      name: "A",
      command: "npx",
      args: "-y pkg",
      url: "",
      env: [
        { key: "Z", value: "1" },
        { key: "B", value: "2" },
      ],
      autoStart: true,
    });
  });
});

describe("built-in groups", () => {
  it.each([
    [[builtin("gmail-builtin", "running"), builtin("calendar-builtin", "stopped")], "google-workspace", true],
    [[builtin("calendar-builtin", { error: "x" })], "google-workspace", false],
    [[listed({ id: "system-builtin", name: "system-builtin", transport: { type: "stdio" }, autoStart: false }, "running")], "system-tools", false],
    [[builtin("system-builtin", "running")], "system-tools", true],
  ])("servers %j: %s running is %s", (servers, key, expected) => {
    expect(groupRunning(builtinServiceGroups.find((g) => g.key === key)!, servers)).toBe(expected);
  });

  it.each([
    [["https://www.googleapis.com/auth/gmail.readonly"], "Gmail"],
    [["x/drive", "y/gmail.send", "z/calendar"], "Gmail · Calendar · Drive"],
    [["openid"], "Gmail · Calendar · Drive"],
    [[], "Gmail · Calendar · Drive"],
    [null, "Gmail · Calendar · Drive"],
  ])("scopes %j read %s", (scopes, line) => {
    expect(scopesLine(google, scopes)).toBe(line);
  });
});

describe("relay access of sessions", () => {
  const s = (id: string, status: string): SessionInfo => ({ id, host: "h" + id, port: 22, username: "u", status });
  it("offers running sessions without access, local ones included", () => {
    const sessions = [s("1", "Running"), { ...s("2", "Running"), kind: "local" as const }, s("3", "Connecting"), s("4", "Running")];
    const forwarded = [{ sessionId: "4", host: "h4", username: "u", remotePort: 9 }];
    expect(eligibleSessions(sessions, forwarded).map((x) => x.id)).toStrictEqual(["1", "2"]);
  });

  it("keeps one entry per session, newest last, and drops the ones no longer listed", () => {
    let list = withForwarded([], { sessionId: "a", host: "h", username: "u", remotePort: 1 });
    list = withForwarded(list, { sessionId: "b", host: "h", username: "u", remotePort: 2 });
    list = withForwarded(list, { sessionId: "a", host: "h", username: "u", remotePort: 3 });
    expect(list.map((f) => [f.sessionId, f.remotePort])).toStrictEqual([["b", 2], ["a", 3]]);
    expect(keepListed(list, [s("a", "Running")]).map((f) => f.sessionId)).toStrictEqual(["a"]);
    expect(keepListed(list, [s("a", "Running"), s("b", "Running")])).toBe(list);
  });
});

describe("token verdict", () => {
  it.each([
    [{ valid: true }, "✓ 토큰 검증 성공"],
    [{ valid: false }, "⚠ 토큰 검증 실패 — 저장은 완료됨"],
    [{ valid: false, error: "" }, "⚠ 토큰 검증 실패 — 저장은 완료됨"],
    [{ valid: false, error: "HTTP 401" }, "⚠ 토큰 검증 실패 — 저장은 완료됨: HTTP 401"],
    [{ valid: false, error: "가".repeat(150) }, "⚠ 토큰 검증 실패 — 저장은 완료됨: " + "가".repeat(100)],
  ])("%j reads %s", (r, text) => {
    expect(verificationText(r)).toBe(text);
  });
});
