import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { QuorvelBridge } from "../../src/lib/bridge";
import type { SessionInfo } from "../../src/lib/ipc";
import { RECONNECTED_TEXT, RECONNECTING_TEXT, SessionsStore } from "../../src/sessions/store";

// A recording back end: answers list_sessions from a list the test holds and
// fails create_session with a given message.
let listed: SessionInfo[] = [];
let calls: string[] = [];
let statusHandler: ((e: { event: string; payload: unknown }) => void) | null = null;

beforeEach(() => {
  listed = [];
  calls = [];
  (globalThis as { __QUORVEL__?: QuorvelBridge }).__QUORVEL__ = {
    label: "main",
    os: "linux",
    invoke: async (cmd, args) => {
      calls.push(cmd);
      if (cmd === "list_sessions") return listed;
      if (cmd === "create_session") {
        const r = (args as { request: { host: string } }).request;
        if (r.host === "bad") throw "인증 실패: Permission denied";
        listed = [...listed, { id: "s1", kind: "ssh", host: r.host, port: 22, username: "u", status: "Running" }];
        return "s1";
      }
      if (cmd === "close_session") {
        listed = listed.filter((s) => s.id !== (args as { sessionId: string }).sessionId);
        return null;
      }
      throw `Command ${cmd} not found`;
    },
    listen: async (event, handler) => {
      if (event === "session:status") statusHandler = handler as typeof statusHandler;
      return () => {};
    },
  };
});

afterEach(() => {
  delete (globalThis as { __QUORVEL__?: QuorvelBridge }).__QUORVEL__;
  vi.useRealTimers();
});

const messages = (s: SessionsStore) => s.get().notifications.map((n) => [n.type, n.message]);

describe("sessions store", () => {
  it("lists the sessions that already run when it starts", async () => {
    listed = [{ id: "old", kind: "local", host: "box", port: 0, username: "me", status: "Running" }];
    const store = new SessionsStore();
    await store.start();
    expect(store.get().sessions.map((s) => s.id)).toStrictEqual(["old"]);
    store.stop();
  });

  it("connect shows success with user@host; a failure shows the back end's message and passes it on", async () => {
    const store = new SessionsStore();
    const id = await store.connect({ host: "srv", port: 22, username: "u", auth: { type: "password", password: "p" }, cols: 80, rows: 24 });
    expect([id, store.get().createdSessionId]).toStrictEqual(["s1", "s1"]);
    await expect(
      store.connect({ host: "bad", port: 22, username: "u", auth: { type: "password", password: "p" }, cols: 80, rows: 24 }),
    ).rejects.toBe("인증 실패: Permission denied");
    expect(messages(store)).toStrictEqual([
      ["success", "u@srv 연결 성공"],
      ["error", "연결 실패: 인증 실패: Permission denied"],
    ]);
    store.stop();
  });

  it.each([
    ["Error: boom", [["error", "Error: boom"]], "Error: boom"],
    ["Reconnecting (1/5)", [["warning", RECONNECTING_TEXT]], "Reconnecting (1/5)"],
    ["Exited (code: 3)", [["info", "세션 Exited (code: 3)"]], "Exited (code: 3)"],
    ["Running", [], "Running"],
  ])("status %j adds %j", async (status, notices, stored) => {
    listed = [{ id: "a", kind: "ssh", host: "h", port: 22, username: "u", status: "Connecting" }];
    const store = new SessionsStore();
    await store.start();
    statusHandler!({ event: "session:status", payload: { session_id: "a", status } });
    expect(messages(store)).toStrictEqual(notices);
    expect(store.get().sessions[0].status).toBe(stored);
    store.stop();
  });

  it("Reconnecting then Running: the warning, then the success notice", async () => {
    listed = [{ id: "a", kind: "ssh", host: "h", port: 22, username: "u", status: "Running" }];
    const store = new SessionsStore();
    await store.start();
    statusHandler!({ event: "session:status", payload: { session_id: "a", status: "Reconnecting (1/5)" } });
    statusHandler!({ event: "session:status", payload: { session_id: "a", status: "Running" } });
    statusHandler!({ event: "session:status", payload: { session_id: "b", status: "Reconnecting (1/5)" } });
    statusHandler!({ event: "session:status", payload: { session_id: "b", status: "Running" } });
    expect(messages(store)).toStrictEqual([
      ["warning", RECONNECTING_TEXT],
      ["success", RECONNECTED_TEXT],
      ["warning", RECONNECTING_TEXT],
    ]);
    expect(store.get().sessions.map((s) => s.id)).toStrictEqual(["a"]);
    store.stop();
  });

  it("a Closed status lists the sessions again", async () => {
    listed = [{ id: "a", kind: "ssh", host: "h", port: 22, username: "u", status: "Running" }];
    const store = new SessionsStore();
    await store.start();
    listed = [];
    statusHandler!({ event: "session:status", payload: { session_id: "a", status: "Closed" } });
    await vi.waitFor(() => expect(store.get().sessions).toStrictEqual([]));
    store.stop();
  });

  it("disconnect closes the session and shows the list the back end gives then", async () => {
    const store = new SessionsStore();
    await store.connect({ host: "srv", port: 22, username: "u", auth: { type: "password", password: "p" }, cols: 80, rows: 24 });
    listed = [{ id: "z", kind: "local", host: "box", port: 0, username: "me", status: "Running" }, ...listed];
    await store.disconnect("s1");
    expect(store.get().sessions.map((s) => s.id)).toStrictEqual(["z"]);
    expect(calls.slice(-2)).toStrictEqual(["close_session", "list_sessions"]);
    store.stop();
  });

  it("two notices added 1 s apart each disappear 5 s after they came", () => {
    vi.useFakeTimers();
    const store = new SessionsStore();
    store.notify("info", "one");
    vi.advanceTimersByTime(1000);
    store.notify("info", "two");
    vi.advanceTimersByTime(3999);
    expect(messages(store)).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(messages(store)).toStrictEqual([["info", "two"]]);
    vi.advanceTimersByTime(1000);
    expect(messages(store)).toStrictEqual([]);
    store.stop();
  });
});
