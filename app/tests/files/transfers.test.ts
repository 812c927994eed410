// The transfer table's event rules, removal times and the download answer
// racing its own completion event, fed through a stand-in of the shell's
// binding (the real back end drives the same store in files.browser.test.ts).
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { BridgeEvent, QuorvelBridge } from "../../src/lib/bridge";
import { TransferStore } from "../../src/files/transfers";

class Bridge implements QuorvelBridge {
  readonly label = "main";
  readonly os = "linux";
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  listeners = new Map<string, Set<(e: BridgeEvent) => void>>();
  // Runs before the command answers, as a back end that emits first would.
  beforeAnswer: () => void = () => {};
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    this.beforeAnswer();
    return Promise.resolve(cmd === "download_file" ? "d1" : null);
  }
  listen<T>(event: string, handler: (e: BridgeEvent<T>) => void) {
    const set = this.listeners.get(event) ?? new Set();
    this.listeners.set(event, set);
    set.add(handler as (e: BridgeEvent) => void);
    return Promise.resolve(() => set.delete(handler as (e: BridgeEvent) => void));
  }
  emit(event: string, payload: unknown) {
    for (const h of [...(this.listeners.get(event) ?? [])]) h({ event, payload });
  }
}

let bridge: Bridge;
let timers: { ms: number; run: () => void }[];
let typed: [string, string][];
let store: TransferStore;
beforeEach(() => {
  bridge = new Bridge();
  (globalThis as { __QUORVEL__?: QuorvelBridge }).__QUORVEL__ = bridge;
  timers = [];
  typed = [];
  store = new TransferStore({ typePath: (s, p) => typed.push([s, p]), setTimeout: (run, ms) => timers.push({ ms, run }), clearTimeout: () => {} });
  store.start();
  store.setActiveSession("s1");
});
afterEach(() => {
  store.stop();
  delete (globalThis as { __QUORVEL__?: QuorvelBridge }).__QUORVEL__;
});

const rows = () => store.get().map((t) => [t.id, t.status, t.filename, t.bytesSent, t.totalBytes, t.percentage, t.remotePath ?? t.error ?? null]);

describe("TransferStore", () => {
  it("follows the event table and removes finished entries after 3 s and 5 s", () => {
    bridge.emit("transfer:progress", { transfer_id: "u1", session_id: "s1", bytes_sent: 10, total_bytes: 40, percentage: 25 });
    bridge.emit("transfer:progress", { transfer_id: "u2", session_id: "s2", bytes_sent: 5, total_bytes: 9, percentage: 55.5 });
    expect(rows()).toStrictEqual([
      ["u1", "uploading", "", 10, 40, 25, null],
      ["u2", "uploading", "", 5, 9, 55.5, null],
    ]);
    bridge.emit("transfer:completed", { transfer_id: "u1", session_id: "s1", filename: "a b", remote_path: "/r/a b" });
    bridge.emit("transfer:failed", { transfer_id: "u2", session_id: "s2", error: "디스크 가득 참" });
    bridge.emit("download:completed", { transfer_id: "d9", session_id: "s1", filename: "x.txt", local_path: "/l/x.txt" });
    bridge.emit("download:failed", { transfer_id: "d8", session_id: "s1", error: "없음" });
    expect(rows()).toStrictEqual([
      ["u1", "completed", "a b", 40, 40, 100, "/r/a b"],
      ["u2", "failed", "", 5, 9, 55.5, "디스크 가득 참"],
      ["d9", "completed", "x.txt", 0, 0, 100, "/l/x.txt"],
      ["d8", "failed", "download", 0, 0, 0, "없음"],
    ]);
    expect(timers.map((t) => t.ms)).toStrictEqual([3000, 5000, 3000, 5000]);
    // Only the upload into the active session is typed.
    expect(typed).toStrictEqual([["s1", "/r/a b"]]);
    store.setActiveSession("s2");
    timers[1].run();
    expect(rows().map((r) => r[0])).toStrictEqual(["u1", "d9", "d8"]);
  });

  it("a download finished before its answer keeps its final state", async () => {
    bridge.beforeAnswer = () => bridge.emit("download:completed", { transfer_id: "d1", session_id: "s1", filename: "f", local_path: "/l/f" });
    await store.startDownload("s1", "/r/f");
    expect(rows()).toStrictEqual([["d1", "completed", "f", 0, 0, 100, "/l/f"]]);
  });

  // Its entry finished and its removal timer ran before the answer came: the answer
  // must not bring it back as a download that never ends.
  it.each([
    ["download:completed", { filename: "f", local_path: "/l/f" }],
    ["download:failed", { error: "없음" }],
  ])("a download whose %s entry left before its answer stays gone", async (event, rest) => {
    bridge.beforeAnswer = () => {
      bridge.emit(event, { transfer_id: "d1", session_id: "s1", ...rest });
      for (const t of timers.splice(0)) t.run();
    };
    await store.startDownload("s1", "/r/f");
    expect(rows()).toStrictEqual([]);
    // Once no answer is awaited, what ended is forgotten: the next download gets its entry.
    bridge.beforeAnswer = () => {};
    await store.startDownload("s1", "/r/g");
    expect(rows()).toStrictEqual([["d1", "downloading", "g", 0, 0, 0, null]]);
  });

  it("a download names its entry by the last path component and refuses a path without one", async () => {
    await store.startDownload("s1", "/r/dir/");
    expect(bridge.calls).toStrictEqual([]);
    await store.startDownload("s1", "/r/dir/f.txt");
    expect(bridge.calls[0]).toStrictEqual({ cmd: "download_file", args: { sessionId: "s1", remotePath: "/r/dir/f.txt", localPath: "__DOWNLOADS__/f.txt" } });
    expect(rows()).toStrictEqual([["d1", "downloading", "f.txt", 0, 0, 0, null]]);
    store.cancel("d1");
    expect([rows(), bridge.calls[1].cmd]).toStrictEqual([[], "cancel_transfer"]);
  });
});
