import { describe, expect, it } from "vitest";
import type { SessionInfo } from "../../src/lib/ipc";
import {
  CUSTOM_LABELS_KEY,
  EMPTY_TABS,
  addExternalTab,
  closeTab,
  loadCustomLabels,
  openFileTab,
  openSettingsTab,
  renameTab,
  renameText,
  saveCustomLabels,
  setActiveTabId,
  switchTab,
  syncWithSessions,
  type TabListState,
} from "../../src/tabs/model";
import { choose, clampRatio, pickerChoices, ratioAt, splitSessionLabel, toggleSplit, upkeep } from "../../src/tabs/split";
import { TabsStore, UNSAVED_TEXT, type Ask } from "../../src/tabs/store";
import { dragStarts, isOutside } from "../../src/tabs/tearoff";
import { SessionsStore } from "../../src/sessions/store";

const ssh = (id: string, username = "u", host = "h"): SessionInfo => ({ id, kind: "ssh", host, port: 22, username, status: "Running" });
const local = (id: string): SessionInfo => ({ id, kind: "local", host: "box", port: 0, username: "me", status: "Running" });

class MemoryStorage {
  data = new Map<string, string>();
  getItem(k: string) {
    return this.data.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.data.set(k, v);
  }
}

const ids = (s: TabListState) => s.tabs.map((t) => t.id);

describe("tab list", () => {
  it("labels terminal tabs by kind and takes stored custom labels", () => {
    const s = syncWithSessions(EMPTY_TABS, [ssh("a", "alice", "srv"), local("b"), ssh("c")], { c: "db" });
    expect(s.tabs.map((t) => [t.label, t.customLabel])).toStrictEqual([
      ["alice@srv", undefined],
      ["Local: box", undefined],
      ["u@h", "db"],
    ]);
    expect(s.activeTabId).toBe("terminal-c");
  });

  it("syncs: new sessions append, gone ones leave, the last tab takes over", () => {
    let s = syncWithSessions(EMPTY_TABS, [ssh("a"), ssh("b")], {});
    s = { ...s, activeTabId: "terminal-a" };
    s = syncWithSessions(s, [ssh("a"), ssh("b")], {});
    expect(s.activeTabId).toBe("terminal-a");
    s = syncWithSessions(s, [ssh("b")], {});
    expect([ids(s), s.activeTabId]).toStrictEqual([["terminal-b"], "terminal-b"]);
    s = syncWithSessions(openSettingsTab(s), [], {});
    expect([ids(s), s.activeTabId]).toStrictEqual([["settings"], "settings"]);
    expect(syncWithSessions(closeTab(s, "settings"), [], {}).activeTabId).toBeNull();
  });

  it.each([
    ["listed before the failed ones", ["new", "f1", "f2"]],
    ["listed between them", ["f1", "new", "f2"]],
    ["listed last", ["f1", "f2", "new"]],
  ])("the session just created takes the active tab when failed ones are first listed with it (%s)", (_, order) => {
    let s = syncWithSessions(EMPTY_TABS, [ssh("old")], {});
    s = syncWithSessions(s, order.map((id) => ssh(id)), {}, "new");
    expect(s.activeTabId).toBe("terminal-new");
    // With no tab in front yet the last one takes it.
    expect(syncWithSessions(EMPTY_TABS, order.map((id) => ssh(id)), {}, "elsewhere").activeTabId).toBe("terminal-" + order[2]);
  });

  it("a session this page did not just create gets a tab but not the front", () => {
    let s = syncWithSessions(EMPTY_TABS, [ssh("a"), ssh("b")], {});
    s = setActiveTabId(s, "terminal-a");
    // Listed after another tab closed, or made by another window: the user stays where they were.
    s = syncWithSessions(s, [ssh("a"), ssh("b"), ssh("late")], {}, null);
    expect([ids(s), s.activeTabId]).toStrictEqual([["terminal-a", "terminal-b", "terminal-late"], "terminal-a"]);
    s = syncWithSessions(s, [ssh("a"), ssh("b"), ssh("late"), ssh("mine"), ssh("other")], {}, "mine");
    expect(s.activeTabId).toBe("terminal-mine");
  });

  it("a merged-back tab of a listed session is not doubled by the next sync", () => {
    let s = syncWithSessions(EMPTY_TABS, [ssh("a"), ssh("b")], {});
    s = closeTab(s, "terminal-b");
    const merged = { id: "t-x", type: "terminal" as const, label: "u@h", closable: true, data: { type: "terminal" as const, sessionId: "b" } };
    s = addExternalTab(addExternalTab(s, merged), merged);
    s = syncWithSessions(s, [ssh("a"), ssh("b")], {});
    expect(ids(s)).toStrictEqual(["terminal-a", "t-x"]);
  });

  it("switching wraps at both ends and does nothing with one tab", () => {
    let s = syncWithSessions(EMPTY_TABS, [ssh("a"), ssh("b"), ssh("c")], {});
    expect(switchTab(s, 1).activeTabId).toBe("terminal-a");
    expect(switchTab(s, -1).activeTabId).toBe("terminal-b");
    s = { ...s, activeTabId: "terminal-a" };
    expect(switchTab(s, -1).activeTabId).toBe("terminal-c");
    const one = syncWithSessions(EMPTY_TABS, [ssh("a")], {});
    expect(switchTab(one, 1)).toBe(one);
  });

  it("opening the same file twice activates the one tab; settings keep one tab", () => {
    const type = () => "text" as const;
    let s = openFileTab(EMPTY_TABS, "a", "/etc/hosts", type);
    s = openSettingsTab(s, "gateway");
    s = openFileTab(s, "a", "/etc/hosts", type);
    s = openSettingsTab(s);
    expect(ids(s)).toStrictEqual(["file-a-/etc/hosts", "settings"]);
    expect(s.tabs[0].label).toBe("hosts");
    expect(s.tabs[1].data).toStrictEqual({ type: "settings" });
  });

  it.each([
    ["three blanks", "   ", "   ", {}],
    ["blanks around", "  db  ", "  db  ", { a: "db" }],
    ["plain", "web", "web", { a: "web" }],
  ])("rename to %s", (_n, text, custom, labels) => {
    const s = syncWithSessions(EMPTY_TABS, [ssh("a")], {});
    const r = renameTab(s, {}, "terminal-a", text);
    expect(r.state.tabs[0].customLabel).toBe(custom);
    expect(r.labels).toStrictEqual(labels);
  });

  it.each([
    ["   ", null],
    ["  db  ", "db"],
    ["", null],
  ])("the strip's field %j renames to %j", (text, result) => {
    expect(renameText(text)).toBe(result);
  });

  it("an empty name clears the custom label and its stored entry", () => {
    const s = syncWithSessions(EMPTY_TABS, [ssh("a")], { a: "x" });
    const r = renameTab(s, { a: "x" }, "terminal-a", "");
    expect(r.state.tabs[0].customLabel).toBeUndefined();
    expect(r.labels).toStrictEqual({});
  });

  it("stores the last 200 labels in key order; a renamed session keeps its place", () => {
    const storage = new MemoryStorage();
    let labels: Record<string, string> = {};
    for (let i = 0; i < 201; i++) labels = { ...labels, [`s-${i}`]: `n${i}` };
    labels = { ...labels, "s-5": "again" };
    const kept = saveCustomLabels(storage, labels);
    const stored = JSON.parse(storage.data.get(CUSTOM_LABELS_KEY)!);
    expect(Object.keys(stored)).toHaveLength(200);
    expect(Object.keys(stored)[0]).toBe("s-1");
    expect(stored["s-5"]).toBe("again");
    expect(stored["s-0"]).toBeUndefined();
    expect(kept).toStrictEqual(stored);
  });

  it.each([
    ["absent", null, {}],
    ["not JSON", "{x", {}],
    ["an array", "[]", {}],
    ["mixed values", '{"a":"x","b":3}', { a: "x" }],
  ])("custom labels %s", (_n, text, expected) => {
    const storage = new MemoryStorage();
    if (text !== null) storage.data.set(CUSTOM_LABELS_KEY, text);
    expect(loadCustomLabels(storage)).toStrictEqual(expected);
  });
});

describe("split view", () => {
  const sessions = [ssh("aaaaaaaa-1"), ssh("bbbbbbbb-2"), ssh("cccccccc-3"), ssh("dddddddd-4")];

  it.each([
    [0.5, 0.5],
    [0.1, 0.2],
    [0.95, 0.8],
    [Number.NaN, 0.5],
  ])("ratio %f is held at %f", (r, expected) => {
    expect(clampRatio(r)).toBe(expected);
  });

  it.each([
    [100, 100, 1000, 0.2],
    [600, 100, 1000, 0.5],
    [1200, 100, 1000, 0.8],
  ])("pointer %i over [%i, +%i] gives %f", (x, left, width, r) => {
    expect(ratioAt(x, left, width)).toBe(r);
  });

  it("toggles at once with one other session, else opens the picker", () => {
    expect(toggleSplit(null, "a", [ssh("a")])).toStrictEqual({ split: null, pickerOpen: false });
    expect(toggleSplit(null, "a", [ssh("a"), ssh("b")])).toStrictEqual({
      split: { rightSessionId: "b", focusedPane: "left", splitRatio: 0.5 },
      pickerOpen: false,
    });
    expect(toggleSplit(null, sessions[0].id, sessions)).toStrictEqual({ split: null, pickerOpen: true });
    expect(pickerChoices(sessions, sessions[0].id, null)).toHaveLength(3);
    const split = choose({ rightSessionId: "x", focusedPane: "right", splitRatio: 0.3 }, sessions[1].id);
    expect(split).toStrictEqual({ rightSessionId: sessions[1].id, focusedPane: "left", splitRatio: 0.3 });
    expect(toggleSplit(split, sessions[0].id, sessions).split).toBeNull();
  });

  it("ends when the right session goes and moves off the active session", () => {
    const split = { rightSessionId: "b", focusedPane: "left" as const, splitRatio: 0.4 };
    expect(upkeep(split, "a", [ssh("a")])).toBeNull();
    expect(upkeep(split, "b", [ssh("a"), ssh("b")])).toStrictEqual({ ...split, rightSessionId: "a" });
    expect(upkeep(split, "b", [ssh("b")])).toBeNull();
    expect(upkeep(split, "a", [ssh("a"), ssh("b")])).toBe(split);
  });

  it("labels a session by its tab, then user@host, then host, then its id", () => {
    const tabs = syncWithSessions(EMPTY_TABS, [ssh("a", "alice", "srv")], { a: "prod" }).tabs;
    expect(splitSessionLabel("a", [ssh("a", "alice", "srv")], tabs)).toBe("prod");
    expect(splitSessionLabel("b", [ssh("b", "bob", "x")], [])).toBe("bob@x");
    expect(splitSessionLabel("c", [ssh("c", "", "x")], [])).toBe("x");
    expect(splitSessionLabel("0123456789", [ssh("0123456789", "", "")], [])).toBe("01234567");
    expect(splitSessionLabel("9876543210", [], [])).toBe("98765432");
  });
});

describe("tear-off geometry", () => {
  const strip = { left: 0, top: 35, right: 1000, bottom: 71 };
  it.each([
    [3, 0, false],
    [4, 0, false],
    [3, 4, true],
    [5, 0, true],
  ])("a move of (%i, %i) starts a drag: %s", (dx, dy, starts) => {
    expect(dragStarts(dx, dy)).toBe(starts);
  });
  it.each([
    [500, 71 + 40, false],
    [500, 71 + 41, true],
    [-41, 50, true],
    [1040, 50, false],
    [500, 35 - 41, true],
  ])("release at (%i, %i) is outside: %s", (x, y, outside) => {
    expect(isOutside(x, y, strip)).toBe(outside);
  });
});

describe("tabs store", () => {
  const started = (ask: Ask = () => Promise.reject(new Error("no dialog expected"))) => {
    const sessions = new SessionsStore();
    // Every terminal in front the store names, in order.
    const fronts: (string | null)[] = [];
    const tabs = new TabsStore(sessions, new MemoryStorage(), ask, { setFront: (id) => fronts.push(id) });
    tabs.start();
    const list = (next: SessionInfo[], created: string | null = null) =>
      sessions.set({ ...sessions.get(), sessions: next, createdSessionId: created });
    return { sessions, tabs, list, fronts };
  };

  it("folds each new session list in as syncWithSessions does, and a notice alone changes nothing", () => {
    const { sessions, tabs, list } = started();
    list([ssh("a"), ssh("b")], "a");
    const first = syncWithSessions(EMPTY_TABS, [ssh("a"), ssh("b")], {}, "a");
    expect(tabs.get().list).toStrictEqual(first);
    tabs.select("terminal-b");
    const before = tabs.get();
    sessions.set({ ...sessions.get(), notifications: [{ id: "n", type: "info", message: "m", timestamp: 0 }] });
    expect(tabs.get()).toBe(before);
    list([ssh("b"), ssh("c")]);
    expect(tabs.get().list).toStrictEqual(syncWithSessions(before.list, [ssh("b"), ssh("c")], {}, null));
    expect(tabs.get().list.activeTabId).toBe("terminal-b");
  });

  it("keeps the split off the active session and ends it with its right session", () => {
    const { tabs, list } = started();
    list([ssh("a"), ssh("b")], "a");
    tabs.toggleSplit();
    expect(tabs.get().split).toStrictEqual({ rightSessionId: "b", focusedPane: "left", splitRatio: 0.5 });
    tabs.select("terminal-b");
    expect(tabs.get().split?.rightSessionId).toBe("a");
    list([ssh("b")]);
    expect(tabs.get().split).toBeNull();
  });

  it("names the terminal in front: the focused pane's while split, the tab's own after a tab is chosen", () => {
    const { tabs, list, fronts } = started();
    list([ssh("a"), ssh("b"), ssh("c")], "c");
    expect(fronts.at(-1)).toBe("c");
    tabs.toggleSplit();
    tabs.chooseRight("b");
    tabs.focusPane("right");
    expect(fronts.at(-1)).toBe("b");
    // A tab chosen while the right pane has the focus: its own terminal, in the left pane.
    tabs.select("terminal-a");
    expect(tabs.get().split?.focusedPane).toBe("left");
    expect(fronts.at(-1)).toBe("a");
    tabs.focusPane("right");
    tabs.toggleSplit();
    expect(fronts.at(-1)).toBe("a");
    tabs.openSettings();
    expect(fronts.at(-1)).toBeNull();
  });

  it("follows no sessions once stopped", () => {
    const { tabs, list } = started();
    list([ssh("a")], "a");
    tabs.stop();
    list([ssh("a"), ssh("b")]);
    expect(ids(tabs.get().list)).toStrictEqual(["terminal-a"]);
  });

  type Answer = "ok" | "cancel" | "dismissed" | "failed";
  it.each<[Answer, boolean]>([
    ["ok", true],
    ["cancel", false],
    ["dismissed", false],
    ["failed", false],
  ])("a file with unsaved changes asks before it closes (answer %s: closed %s)", async (answer, closed) => {
    const asked: string[] = [];
    const { tabs, list } = started((text, options) => {
      asked.push(text);
      if (answer === "failed") return Promise.reject(new Error("no dialog"));
      return Promise.resolve(answer === "ok" ? options.okLabel : answer === "cancel" ? options.cancelLabel : null);
    });
    list([ssh("a")], "a");
    tabs.openFile("a", "/tmp/notes.md", () => "markdown");
    const id = "file-a-/tmp/notes.md";
    tabs.setDirty(id, true);
    await tabs.requestClose(id);
    expect(asked).toStrictEqual([UNSAVED_TEXT]);
    expect(ids(tabs.get().list).includes(id)).toBe(!closed);
    // Saved, it closes without a question.
    if (!closed) {
      tabs.setDirty(id, false);
      await tabs.requestClose(id);
      expect([asked.length, ids(tabs.get().list)]).toStrictEqual([1, ["terminal-a"]]);
    }
  });
});
