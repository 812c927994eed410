import { afterEach, describe, expect, it, vi } from "vitest";
import {
  DEFAULT_WORKBENCH,
  WORKBENCH_KEY,
  createDebouncedSaver,
  loadWorkbenchState,
  resetLeftSidebarWidth,
  resizeLeftSidebar,
  resizeRightSidebar,
  setActivePanel,
  type WorkbenchState,
} from "../../src/workbench/state";

class MemoryStorage {
  data = new Map<string, string>();
  writes = 0;
  getItem(k: string) {
    return this.data.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.writes++;
    this.data.set(k, v);
  }
}

describe("workbench state", () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    ["absent", null, DEFAULT_WORKBENCH],
    ["not JSON", "{", DEFAULT_WORKBENCH],
    ["an array", "[1]", DEFAULT_WORKBENCH],
    ["a number", "3", DEFAULT_WORKBENCH],
    ["partial, stored keys win", '{"activePanel":"mcp","leftSidebarOpen":false}', { ...DEFAULT_WORKBENCH, activePanel: "mcp", leftSidebarOpen: false }],
    ["a width out of range is kept as stored", '{"leftSidebarWidth":999}', { ...DEFAULT_WORKBENCH, leftSidebarWidth: 999 }],
  ])("loads %s", (_name, text, expected) => {
    const s = new MemoryStorage();
    if (text !== null) s.data.set(WORKBENCH_KEY, text);
    expect(loadWorkbenchState(s)).toStrictEqual(expected);
  });

  it("keeps keys it does not know", () => {
    const s = new MemoryStorage();
    s.data.set(WORKBENCH_KEY, '{"future":1}');
    expect(loadWorkbenchState(s)).toMatchObject({ future: 1 });
  });

  it("the open panel's button closes the sidebar and then opens it on the same panel", () => {
    let s: WorkbenchState = { ...DEFAULT_WORKBENCH };
    s = setActivePanel(s, "sessions");
    expect([s.activePanel, s.leftSidebarOpen]).toStrictEqual(["sessions", false]);
    s = setActivePanel(s, "sessions");
    expect([s.activePanel, s.leftSidebarOpen]).toStrictEqual(["sessions", true]);
    s = setActivePanel({ ...s, leftSidebarOpen: false }, "ports");
    expect([s.activePanel, s.leftSidebarOpen]).toStrictEqual(["ports", true]);
  });

  it.each([
    [220, 500, 400],
    [220, -500, 150],
    [220, 13, 233],
    [999, 1, 400],
  ])("left width %i moved by %i ends at %i", (from, delta, to) => {
    expect(resizeLeftSidebar({ ...DEFAULT_WORKBENCH, leftSidebarWidth: from }, delta).leftSidebarWidth).toBe(to);
  });

  it.each([
    [260, 500, 400],
    [260, -500, 200],
    [260, -7, 253],
  ])("right width %i moved by %i ends at %i", (from, delta, to) => {
    expect(resizeRightSidebar({ ...DEFAULT_WORKBENCH, rightSidebarWidth: from }, delta).rightSidebarWidth).toBe(to);
  });

  it("writes the whole record 300 ms after the last change", () => {
    vi.useFakeTimers();
    const storage = new MemoryStorage();
    const save = createDebouncedSaver(storage);
    let s = resizeLeftSidebar({ ...DEFAULT_WORKBENCH }, 500);
    save(s);
    vi.advanceTimersByTime(200);
    s = resetLeftSidebarWidth(s);
    save(s);
    vi.advanceTimersByTime(299);
    expect(storage.writes).toBe(0);
    vi.advanceTimersByTime(1);
    expect(storage.writes).toBe(1);
    expect(JSON.parse(storage.data.get(WORKBENCH_KEY)!)).toStrictEqual(DEFAULT_WORKBENCH);
  });
});
