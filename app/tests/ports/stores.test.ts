import { describe, expect, it } from "vitest";
import { sessionDisplayLabel } from "../../src/ports/labels";
import { defaultSession, sessionOption } from "../../src/ports/PortForwardDialog";
import {
  created,
  detected,
  dismissed,
  failed,
  groupBySession,
  MAX_DETECTED_PER_SESSION,
  profileWithForwards,
  removed,
  rulesOf,
  type DetectedPort,
  type ForwardEntry,
} from "../../src/ports/stores";
import type { SessionInfo, SessionProfile } from "../../src/lib/ipc";

const ev = (id: string, session: string, local: number) => ({
  forward_id: id,
  session_id: session,
  local_port: local,
  remote_host: "127.0.0.1",
  remote_port: local,
  suggested_url: `http://127.0.0.1:${local}`,
});
const ssh = (id: string, host = "h" + id, kind?: "local" | "ssh"): SessionInfo => ({ id, host, port: 22, username: "u", status: "Running", kind });

describe("forward store", () => {
  it("replaces an entry in its first place, marks errors, removes on close and ignores unknown ids", () => {
    let list: ForwardEntry[] = [];
    list = created(list, ev("a", "s1", 1));
    list = created(list, ev("b", "s2", 2));
    list = created(list, ev("a", "s1", 3));
    expect(list.map((f) => [f.id, f.localPort])).toStrictEqual([["a", 3], ["b", 2]]);
    expect(failed(list, "zzz", "x")).toBe(list);
    list = failed(list, "b", "broken");
    expect(list[1]).toMatchObject({ status: "error", error: "broken" });
    expect(groupBySession(list).map((g) => g.sessionId)).toStrictEqual(["s1"]);
    list = removed(list, "a");
    expect(removed(list, "a")).toBe(list);
    expect(list.map((f) => f.id)).toStrictEqual(["b"]);
  });

  it("groups active entries by session in the order of their first entries", () => {
    let list: ForwardEntry[] = [];
    for (const [id, s] of [["1", "B"], ["2", "A"], ["3", "B"]]) list = created(list, ev(id, s, Number(id)));
    expect(groupBySession(list).map((g) => [g.sessionId, g.entries.map((e) => e.id)])).toStrictEqual([
      ["B", ["1", "3"]],
      ["A", ["2"]],
    ]);
  });

  it("keeps one detected record per session and port, and a dismissed one stays", () => {
    const p = (s: string, port: number) => ({ session_id: s, host: "127.0.0.1", port, scheme: "http", label: null });
    let list = detected([], p("s1", 8123));
    expect(detected(list, p("s1", 8123))).toBe(list);
    list = detected(list, p("s2", 8123));
    list = dismissed(list, 8123, "s1");
    expect(detected(list, p("s1", 8123))).toBe(list);
    expect(list.map((d) => [d.sessionId, d.dismissed])).toStrictEqual([["s1", true], ["s2", false]]);
  });

  it("keeps each session's first detected ports up to the bound, and another session's beside them", () => {
    const p = (s: string, port: number) => ({ session_id: s, host: "127.0.0.1", port, scheme: "http", label: null });
    let list: DetectedPort[] = [];
    for (let port = 1024; port < 1024 + MAX_DETECTED_PER_SESSION + 10; port++) list = detected(list, p("s1", port));
    const full = list;
    expect(detected(full, p("s1", 5173))).toBe(full);
    list = detected(full, p("s2", 5173));
    expect(list.filter((d) => d.sessionId === "s1").map((d) => d.port)).toStrictEqual(
      Array.from({ length: MAX_DETECTED_PER_SESSION }, (_, i) => 1024 + i),
    );
    expect(list.filter((d) => d.sessionId === "s2").map((d) => d.port)).toStrictEqual([5173]);
  });
});

describe("labels and the dialog's session", () => {
  const sessions = [ssh("aaaaaaaa-1111"), ssh("l", "localhost", "local"), ssh("b")];
  it.each([
    ["aaaaaaaa-1111", {}, "u@haaaaaaaa-1111"],
    ["aaaaaaaa-1111", { "aaaaaaaa-1111": "build" }, "build"],
    ["zzzzzzzz-gone", {}, "zzzzzzzz"],
  ])("%s with %j reads %s", (id, labels, text) => {
    expect(sessionDisplayLabel(sessions, id, labels)).toBe(text);
  });

  it.each([
    ["b", "b"],
    ["l", "aaaaaaaa-1111"],
    [null, "aaaaaaaa-1111"],
  ])("active %s chooses %s", (active, chosen) => {
    expect(defaultSession(sessions, active)).toBe(chosen);
  });

  it("offers no session when only local ones run", () => {
    expect(defaultSession([ssh("l", "localhost", "local")], "l")).toBe("");
  });

  it.each([
    [{}, null, "u@hb:22"],
    [{ b: "web" }, "b", "web (u@hb:22) (활성)"],
  ])("option with %j, active %s: %s", (labels, active, text) => {
    expect(sessionOption(ssh("b"), active, labels)).toBe(text);
  });
});

describe("saving forwards to a profile", () => {
  const rules = rulesOf(created([], ev("a", "s", 8123)));
  const session = { host: "h", port: 2222, username: "u" };
  it("replaces the whole rule list of the first matching profile", () => {
    const listed = (p: Partial<SessionProfile>): SessionProfile => ({
      id: "", name: "", host: "h", port: 22, username: "u", auth_type: "password", key_path: null,
      credential_stored: false, auto_forwards: [], gateway_id: null, last_connected: null, ...p,
    });
    const profiles = [
      listed({ id: "other" }),
      listed({ id: "match", name: "mine", port: 2222, auth_type: "key_file", auto_forwards: [{ local_port: 1, remote_host: "x", remote_port: 1 }] }),
      listed({ id: "second", port: 2222 }),
    ];
    expect(profileWithForwards(profiles, session, rules, () => "new", 5)).toStrictEqual({ ...profiles[1], auto_forwards: [{ local_port: 8123, remote_host: "127.0.0.1", remote_port: 8123 }] });
  });

  it("creates a password profile named like the session without a match", () => {
    expect(profileWithForwards([], session, rules, () => "new", 1700000000)).toStrictEqual({
      id: "new",
      name: "u@h",
      host: "h",
      port: 2222,
      username: "u",
      auth_type: "password",
      auto_forwards: rules,
      last_connected: 1700000000,
    });
  });
});
