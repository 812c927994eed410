// The settings page's search and fonts, the palette's matching, the shortcut
// table, the update progress and the main window's layout record.
import { describe, expect, it, vi } from "vitest";
import { menuItems, menus, paletteMatches, PALETTE_ENTRIES, shortcutFor, subsequenceMatch, themeItemLabel } from "../../src/palette/commands";
import { FONT_FAMILIES, fontDisplayName, missingFonts, visibleSections } from "../../src/settings/model";
import { progressTracker, type UpdateEvent } from "../../src/updates/updates";
import { closeMessage, closeRequestHandler, inOrder, mergedTab, runningLocalCount, windowLayout } from "../../src/windows/lifecycle";
import type { WorkbenchTab } from "../../src/tabs/model";

describe("settings search", () => {
  it.each([
    ["", ["appearance", "terminal", "shortcuts", "gateway", "about"]],
    ["   ", ["appearance", "terminal", "shortcuts", "gateway", "about"]],
    ["FONT", ["terminal"]],
    ["버전", ["about"]],
    ["KEY", ["shortcuts"]],
    ["테마", ["appearance"]],
    ["터", ["terminal", "gateway"]],
    ["xyz", []],
    ["font ", []],
  ])("%j shows %j", (query, ids) => {
    expect(visibleSections(query).map((s) => s.id)).toEqual(ids);
  });
});

describe("font names", () => {
  it.each([
    ["'JetBrains Mono', monospace", "JetBrains Mono"],
    ["'Hack', monospace", "Hack"],
    ['"Iosevka Term", monospace', "Iosevka Term"],
    ["Ubuntu Mono", "Ubuntu Mono"],
    [", monospace", ", monospace"],
  ])("%j displays as %j", (value, name) => {
    expect(fontDisplayName(value)).toBe(name);
  });

  it("without a 2D context every listed family is missing", () => {
    const canvas = () => ({ getContext: () => null }) as unknown as HTMLCanvasElement;
    expect([...missingFonts(canvas)]).toEqual(FONT_FAMILIES.map((f) => f.label));
  });

  it("a family is present when some generic family measures differently", () => {
    // Widths differ only for Fira Code against serif: the third generic family.
    const canvas = () =>
      ({
        getContext: () => ({
          font: "",
          measureText(this: { font: string }) {
            return { width: this.font === "72px 'Fira Code', serif" ? 2 : 1 };
          },
        }),
      }) as unknown as HTMLCanvasElement;
    const missing = missingFonts(canvas);
    expect(missing.has("Fira Code")).toBe(false);
    expect(missing.size).toBe(FONT_FAMILIES.length - 1);
  });
});

describe("palette", () => {
  it.each([
    [">ssh", ["SSH 프로필 관리"]],
    [">", PALETTE_ENTRIES.map((e) => e.label)],
    [">  ", PALETTE_ENTRIES.map((e) => e.label)],
    [">SSH", ["SSH 프로필 관리"]],
    [">탭닫", ["탭 닫기"]],
    [">사토", ["좌측 사이드바 토글", "우측 사이드바 토글"]],
    [">qqq", []],
    [">hss", []],
  ])("%j lists %j", (query, labels) => {
    expect(paletteMatches(query)?.map((e) => e.label)).toEqual(labels);
  });

  it("plain text is no command mode", () => {
    expect(paletteMatches("ssh")).toBeNull();
    expect(paletteMatches(" >ssh")).toBeNull();
  });

  it("eleven entries", () => {
    expect(PALETTE_ENTRIES.map((e) => e.id)).toEqual([
      "new-connection",
      "toggle-left-sidebar",
      "toggle-right-sidebar",
      "open-settings",
      "profile-manager",
      "local-profile-manager",
      "screenshot",
      "port-forward",
      "download",
      "close-tab",
      "split-terminal",
    ]);
    expect(subsequenceMatch("abc", "ac")).toBe(true);
    expect(subsequenceMatch("abc", "ca")).toBe(false);
  });
});

describe("menus", () => {
  it("the theme item follows the theme", () => {
    expect(themeItemLabel("dark")).toBe("테마: 라이트로 전환");
    expect(themeItemLabel("light")).toBe("테마: 다크로 전환");
    const view = menus("dark").find((m) => m.id === "view")!;
    expect(menuItems(view).map((i) => i.label)).toEqual(["좌측 사이드바", "우측 사이드바", "명령 팔레트", "터미널 분할", "테마: 라이트로 전환"]);
  });
});

describe("shortcuts", () => {
  type Named = { name: string; arg?: unknown };
  const record = (found: ReturnType<typeof shortcutFor>): Named | "stop" | null => {
    if (found === null || found === "stop") return found;
    let got: Named | null = null;
    const spy = new Proxy({} as never, {
      get: (_t, name: string) => (arg?: unknown) => {
        got = arg === undefined ? { name } : { name, arg };
      },
    });
    found(spy);
    return got;
  };
  const key = (k: string, mods: string = "") => ({
    key: k,
    ctrlKey: mods.includes("c"),
    shiftKey: mods.includes("s"),
    altKey: mods.includes("a"),
  });
  const outside = { split: false, inTerminal: false };
  const inTerm = { split: false, inTerminal: true };
  it.each([
    [key("P", "cs"), outside, { name: "togglePalette" }],
    [key("E", "cs"), outside, { name: "openProfiles" }],
    [key("b", "c"), inTerm, { name: "toggleLeftSidebar" }],
    [key("b", "ca"), outside, { name: "toggleRightSidebar" }],
    [key("N", "cs"), outside, { name: "openConnect" }],
    [key("w", "c"), outside, { name: "closeTab" }],
    [key("w", "c"), inTerm, null],
    [key("Tab", "c"), inTerm, { name: "switchTab", arg: "next" }],
    [key("Tab", "cs"), outside, { name: "switchTab", arg: "prev" }],
    [key("S", "cs"), outside, { name: "openScreenshot" }],
    [key("F", "cs"), inTerm, { name: "openPortForward" }],
    [key("D", "cs"), outside, { name: "openDownload" }],
    [key(",", "c"), outside, { name: "openSettings" }],
    [key("ArrowLeft", "a"), { split: true, inTerminal: true }, { name: "switchSplitFocus", arg: "left" }],
    [key("ArrowLeft", "a"), inTerm, null],
    [key("\\", "c"), inTerm, { name: "toggleSplit" }],
    [key("a", "c"), outside, "stop"],
    [key("a", "c"), inTerm, null],
    [key("f", "c"), inTerm, null],
    [key("c", "cs"), outside, null],
    [key("b", ""), outside, null],
  ])("%j %j → %j", (e, ctx, expected) => {
    expect(record(shortcutFor(e, ctx))).toEqual(expected);
  });
});

describe("update progress", () => {
  const run = (events: UpdateEvent[]) => {
    const track = progressTracker();
    const seen: number[] = [];
    let p = 0;
    for (const e of events) seen.push((p = track(e, p)));
    return seen;
  };
  it("rounds to whole percentages of the content length", () => {
    expect(
      run([
        { event: "Started", data: { contentLength: 300 } },
        { event: "Progress", data: { chunkLength: 100 } },
        { event: "Progress", data: { chunkLength: 101 } },
        { event: "Progress", data: { chunkLength: 99 } },
        { event: "Finished" },
      ]),
    ).toEqual([0, 33, 67, 100, 100]);
  });
  it("stays at 0 without a content length until the end", () => {
    expect(
      run([{ event: "Started", data: {} }, { event: "Progress", data: { chunkLength: 5 } }, { event: "Finished" }]),
    ).toEqual([0, 0, 100]);
  });
});

describe("windows", () => {
  const tab = (id: string, type: "terminal" | "settings"): WorkbenchTab =>
    ({ id, type, label: id, closable: true, data: type === "terminal" ? { type, sessionId: id } : { type } }) as WorkbenchTab;

  it("the layout lists terminal tabs in order and the active tab of any kind", () => {
    const layout = windowLayout([tab("terminal-a", "terminal"), tab("settings", "settings"), tab("terminal-b", "terminal")], "settings", new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 6)));
    expect(layout).toEqual({
      windows: [
        { id: "main", window_type: "Main", position: { x: 0, y: 0 }, size: { width: 0, height: 0 }, tabs: ["terminal-a", "terminal-b"], active_tab_id: "settings" },
      ],
      active_window_id: "main",
      saved_at: "2026-01-02T03:04:05.006Z",
    });
  });

  it("merged tabs: terminals only", () => {
    expect(mergedTab({ tabId: "terminal-x", serializedBuffer: null, tabData: { type: "terminal", sessionId: "x", label: "L", customLabel: "C" } })).toEqual({
      id: "terminal-x",
      type: "terminal",
      label: "L",
      customLabel: "C",
      closable: true,
      data: { type: "terminal", sessionId: "x" },
    });
    expect(mergedTab({ tabId: "f", serializedBuffer: null, tabData: { type: "file" as "terminal", sessionId: "x", label: "L" } })).toBeNull();
  });

  it("counts running local sessions only", () => {
    const s = (kind: "local" | "ssh" | undefined, status: string) => ({ id: "i", kind, host: "h", port: 0, username: "u", status });
    expect(runningLocalCount([s("local", "Running"), s("local", "Exited (code: 0)"), s("ssh", "Running"), s(undefined, "Running"), s("local", "Running")])).toBe(2);
    expect(closeMessage(2)).toBe("활성 로컬 터미널 2개가 실행 중입니다.\n앱을 종료하시겠습니까?");
  });
});

describe("canvas saves", () => {
  // A save that only ends when the test says, as a slow disk makes the record's write.
  it("starts each save once the one before has ended, failed or not, in the order asked", async () => {
    const ends: { color: string; end: (ok: boolean) => void }[] = [];
    const failures: unknown[] = [];
    const save = inOrder(
      (color: string) => new Promise((resolve, reject) => ends.push({ color, end: (ok) => (ok ? resolve(null) : reject(new Error(color))) })),
      (e) => failures.push(e),
    );
    save("#0b1220");
    save("#f5f7fa");
    save("#0b1220");
    await vi.waitFor(() => expect(ends.map((e) => e.color)).toEqual(["#0b1220"]));
    ends[0].end(false);
    await vi.waitFor(() => expect(ends.map((e) => e.color)).toEqual(["#0b1220", "#f5f7fa"]));
    ends[1].end(true);
    await vi.waitFor(() => expect(ends).toHaveLength(3));
    ends[2].end(true);
    expect(ends.map((e) => e.color)).toEqual(["#0b1220", "#f5f7fa", "#0b1220"]);
    expect(failures.map((e) => (e as Error).message)).toEqual(["#0b1220"]);
  });
});

describe("close requests", () => {
  const request = () => ({ preventDefault: () => {}, isPreventDefault: () => true });
  // A flow whose dialogs are answered by the test, in order.
  function dialogs() {
    const open: ((quit: boolean) => void)[] = [];
    const d = { open, runs: 0, flow: () => new Promise<boolean>((resolve) => (d.runs++, open.push(resolve))) };
    return d;
  }

  it.each([
    // the user's answers, the requests made while a dialog is up, the flows run
    ["a close while the dialog is up is asked again once it is kept", [false, false], 1, 2],
    ["two closes while it is up ask once more, not twice", [false, false], 2, 2],
    ["a close while it is up does nothing more once it quits", [true], 1, 1],
  ])("%s", async (_name, answers, during, flows) => {
    const d = dialogs();
    const handler = closeRequestHandler(d.flow);
    const first = handler(request());
    for (let i = 0; i < during; i++) await handler(request());
    for (const quit of answers) {
      await vi.waitFor(() => expect(d.open.length).toBeGreaterThan(0));
      d.open.shift()!(quit);
    }
    await first;
    expect(d.runs).toBe(flows);
    expect(d.open).toEqual([]);
  });

  it("a close after a kept window runs a new flow", async () => {
    const d = dialogs();
    const handler = closeRequestHandler(d.flow);
    const first = handler(request());
    d.open.shift()!(false);
    await first;
    const second = handler(request());
    expect(d.open.length).toBe(1);
    d.open.shift()!(true);
    await second;
  });
});
