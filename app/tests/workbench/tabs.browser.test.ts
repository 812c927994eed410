// The workbench in Chromium against the real back end with local shells:
// tabs, switching, renames across a reload, the split view and tear-off.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { saveScreenshot, type BoundPage, type OpenOptions } from "../support/browser";
import { usePageHarness } from "../support/page-harness";

// Each test starts without sessions.
const h = usePageHarness({ closeSessions: true });
let bound: BoundPage | undefined;

const tabLabels = (page: Page) => page.locator("[data-tab] [data-tab-label]").allTextContents();

// A session's whole buffer, screen and scrollback, as its context menu's
// "모두 선택" and Ctrl+C put it on the clipboard.
async function screenAndScrollback(page: Page, sessionId: string): Promise<string> {
  const term = page.locator(`[data-terminal="${sessionId}"] .xterm-screen`);
  await term.click({ button: "right" });
  await page.getByRole("menuitem", { name: "모두 선택" }).click();
  // The menu hands the focus back to the emulator, where Ctrl+C copies a selection.
  await page.keyboard.press("Control+c");
  const text = await page.evaluate(() => navigator.clipboard.readText());
  await page.evaluate(() => navigator.clipboard.writeText(""));
  return text;
}

const shows = async (page: Page, sessionId: string, line: string) => (await screenAndScrollback(page, sessionId)).split("\n").some((l) => l.trimEnd() === line);

async function newLocal(page: Page, count: number) {
  await page.getByRole("button", { name: "새 로컬 터미널" }).click();
  await expect.poll(() => page.locator("[data-tab]").count(), { timeout: 15_000 }).toBe(count);
}

async function open(extra: OpenOptions = {}) {
  bound = await h.open(extra);
  return bound.page;
}

describe("tabs and split view", () => {
  it("the session list keeps the order the sessions were opened in, as the tabs do, and marks the active tab's session", async () => {
    const page = await open();
    for (let n = 1; n <= 6; n++) await newLocal(page, n);
    const tabSessions = () =>
      page.locator("[data-tab]").evaluateAll((els) => els.map((e) => e.getAttribute("data-tab")!.replace(/^terminal-/, "")));
    const rows = () => page.locator("[data-session]").evaluateAll((els) => els.map((e) => e.getAttribute("data-session")));
    const marked = () =>
      page.locator("[data-session]").evaluateAll((els) =>
        els.filter((e) => (e as HTMLElement).style.background !== "").map((e) => e.getAttribute("data-session")),
      );
    const opened = await tabSessions();
    // The back end lists them in that order too, across closes.
    const listed = async () => ((await h.host.request("list_sessions")).value as { id: string }[]).map((x) => x.id);
    expect(await listed()).toStrictEqual(opened);
    expect(await rows()).toStrictEqual(opened);
    for (const i of [0, 3, 5]) {
      await page.locator("[data-tab]").nth(i).click();
      await expect.poll(marked).toStrictEqual([opened[i]]);
    }
    await page.locator("[data-tab]").nth(2).click();
    await page.locator('[role="tab"][aria-selected="true"]').getByRole("button", { name: "탭 닫기" }).click();
    const left = opened.filter((_, i) => i !== 2);
    await expect.poll(rows, { timeout: 15_000 }).toStrictEqual(left);
    expect(await tabSessions()).toStrictEqual(left);
    expect(await listed()).toStrictEqual(left);
    const active = (await page.locator('[role="tab"][aria-selected="true"]').getAttribute("data-tab"))!.replace(/^terminal-/, "");
    await expect.poll(marked).toStrictEqual([active]);
  }, 90_000);

  it("a press on a window button leaves the keys with the terminal", async () => {
    const page = await open();
    await newLocal(page, 1);
    const typed = () =>
      Buffer.from(bound!.calls.filter((c) => c.cmd === "session_write").flatMap((c) => c.args.data as number[])).toString();
    for (const button of ["최대화", "최소화"]) {
      await page.locator("[data-terminal] .xterm-screen").first().click();
      await page.getByRole("button", { name: button, exact: true }).click();
      await expect.poll(() => bound!.log.filter((l) => l.startsWith("←plugin:window|")).length).toBeGreaterThan(0);
      const word = `after-${button}`;
      await page.keyboard.type(word);
      await expect.poll(typed).toContain(word);
    }
  }, 60_000);

  it("a click on the active tab or its session row, or Esc in the palette, leaves the keys with the active terminal", async () => {
    const page = await open();
    await newLocal(page, 1);
    await newLocal(page, 2);
    const active = (await page.locator('[role="tab"][aria-selected="true"]').getAttribute("data-tab"))!.replace(/^terminal-/, "");
    const typedInto = (sessionId: string) =>
      Buffer.from(
        bound!.calls.filter((c) => c.cmd === "session_write" && c.args.sessionId === sessionId).flatMap((c) => c.args.data as number[]),
      ).toString();
    const holder = () =>
      page.evaluate(() => {
        const el = document.activeElement;
        return el?.closest("[data-terminal-session]")?.getAttribute("data-terminal-session") ?? `${el?.tagName}.${el?.className}`;
      });
    const palette = page.getByRole("combobox", { name: "명령 팔레트" });
    const actions: [string, () => Promise<void>][] = [
      ["active tab", () => page.locator('[role="tab"][aria-selected="true"]').click()],
      ["active session row", () => page.locator(`[data-session="${active}"]`).click()],
      [
        "Esc in the empty palette",
        async () => {
          await page.locator("[data-palette-button]").click();
          await palette.press("Escape");
        },
      ],
      [
        "Esc in the palette after >",
        async () => {
          await page.locator("[data-palette-button]").click();
          await palette.fill(">");
          await palette.press("Escape");
        },
      ],
    ];
    for (const [i, [what, act]] of actions.entries()) {
      await act();
      await expect.poll(() => page.locator("[data-palette]").count()).toBe(0);
      expect(await holder(), what).toBe(active);
      const word = `keys-${i}`;
      await page.keyboard.type(word);
      await expect.poll(() => typedInto(active), { message: what }).toContain(word);
    }
    // Split with the right pane focused: that pane's terminal is the one in front, until
    // a click on the tab, whose own terminal it means.
    await page.keyboard.press("Control+\\");
    const right = (await page.locator('[data-pane="right"]').getAttribute("data-terminal"))!;
    expect(right).not.toBe(active);
    await page.keyboard.press("Alt+ArrowRight");
    await expect.poll(holder).toBe(right);
    await page.keyboard.type("keys-right");
    await expect.poll(() => typedInto(right)).toContain("keys-right");
    await page.locator('[role="tab"][aria-selected="true"]').click();
    expect(await holder()).toBe(active);
    await page.keyboard.type("keys-left");
    await expect.poll(() => typedInto(active)).toContain("keys-left");
    expect(typedInto(right)).not.toContain("keys-left");
  }, 60_000);

  it("a new terminal whose start ends late leaves the keys in the palette opened meanwhile", async () => {
    const page = await open();
    // The terminal's font loads only when the test lets it: its view starts then.
    await bound!.context.addInitScript(() => {
      let release!: () => void;
      const held = new Promise<void>((r) => (release = r));
      Object.defineProperty(window, "__releaseFonts", { value: () => release() });
      const load = FontFaceSet.prototype.load;
      FontFaceSet.prototype.check = () => false;
      FontFaceSet.prototype.load = function (this: FontFaceSet, ...args: Parameters<FontFaceSet["load"]>) {
        return held.then(() => load.apply(this, args));
      };
    });
    await page.reload();
    await newLocal(page, 1);
    await page.locator("[data-palette-button]").click();
    const palette = page.getByRole("combobox", { name: "명령 팔레트" });
    await expect.poll(() => palette.evaluate((el) => el === document.activeElement)).toBe(true);
    // Not started yet: the renderer loads first thing once the font is there.
    const canvases = page.locator("[data-terminal] canvas");
    expect(await canvases.count()).toBe(0);
    const resizes = () => bound!.calls.filter((c) => c.cmd === "session_resize").length;
    const before = resizes();
    await page.evaluate(() => (window as unknown as { __releaseFonts(): void }).__releaseFonts());
    // Started: the renderer is in, and the start's first size check has sized the session.
    await expect.poll(() => canvases.count()).toBeGreaterThan(0);
    await expect.poll(resizes).toBeGreaterThan(before);
    expect(await palette.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.type(">ssh");
    expect(await palette.inputValue()).toBe(">ssh");
  }, 60_000);

  it("two local sessions give two tabs; switching wraps both ways", async () => {
    const page = await open();
    await expect.poll(() => page.getByText("세션을 선택하거나 새로 만드세요").isVisible()).toBe(true);
    await newLocal(page, 1);
    await newLocal(page, 2);
    // A notice lives 5 s: read it while the second session's is still up.
    expect(await page.locator('[data-notice="success"] [data-notice-text]').allTextContents()).toContain("로컬 터미널 열림");
    const [first, second] = await page.locator("[data-tab]").evaluateAll((els) => els.map((e) => e.getAttribute("data-tab")));
    expect(await page.locator('[role="tab"][aria-selected="true"]').getAttribute("data-tab")).toBe(second);
    const selected = () => page.locator('[role="tab"][aria-selected="true"]').getAttribute("data-tab");
    await page.keyboard.press("Control+Tab");
    expect(await selected()).toBe(first);
    await page.keyboard.press("Control+Tab");
    expect(await selected()).toBe(second);
    await page.keyboard.press("Control+Shift+Tab");
    expect(await selected()).toBe(first);
    await page.keyboard.press("Control+Shift+Tab");
    expect(await selected()).toBe(second);
    // The keyboard moves with the tab at once: a key typed right after the switch, before
    // the next frame, goes to the session now in front and not to the one behind it.
    const keysGoAfterSwitch = () =>
      page.evaluate(async () => {
        const init = { key: "Tab", code: "Tab", ctrlKey: true, bubbles: true, cancelable: true };
        (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", init));
        await new Promise((r) => setTimeout(r, 0));
        return document.activeElement?.closest("[data-terminal-session]")?.getAttribute("data-terminal-session") ?? null;
      });
    const sessionOf = (tab: string | null) => tab!.slice("terminal-".length);
    expect(await keysGoAfterSwitch()).toBe(sessionOf(first));
    expect(await keysGoAfterSwitch()).toBe(sessionOf(second));
    expect((await tabLabels(page)).every((l) => l.startsWith("Local: "))).toBe(true);
    await saveScreenshot(page, "workbench-dark");
    expect(await bound!.violations()).toStrictEqual([]);
  }, 60_000);

  it("a renamed tab keeps its name across a reload, which lists the running sessions again", async () => {
    const page = await open();
    await newLocal(page, 1);
    await page.locator("[data-tab-label]").dblclick();
    const field = page.getByRole("textbox", { name: "탭 이름" });
    await field.fill("  build box  ");
    await field.press("Enter");
    expect(await tabLabels(page)).toStrictEqual(["build box"]);
    await page.reload();
    await expect.poll(() => tabLabels(page), { timeout: 10_000 }).toStrictEqual(["build box"]);
    expect(await page.locator("[data-session]").count()).toBe(1);
    // A blank name leaves it as it was.
    await page.locator("[data-tab-label]").dblclick();
    await page.getByRole("textbox", { name: "탭 이름" }).fill("   ");
    await page.getByRole("textbox", { name: "탭 이름" }).press("Enter");
    expect(await tabLabels(page)).toStrictEqual(["build box"]);
  }, 60_000);

  it("the split shows both sessions and its divider stays within 0.2-0.8", async () => {
    const page = await open();
    await newLocal(page, 1);
    await newLocal(page, 2);
    await page.locator("[data-contents]").click();
    await page.keyboard.press("Control+\\");
    const left = page.locator('[data-pane="left"]');
    const right = page.locator('[data-pane="right"]');
    await expect.poll(() => right.count()).toBe(1);
    const labels = await tabLabels(page);
    expect(await page.getByLabel("현재 세션: " + labels[1]).count()).toBe(1);
    expect(await page.getByRole("button", { name: "세션 변경: " + labels[0] }).count()).toBe(1);
    const area = (await page.locator("[data-split]").boundingBox())!;
    const ratio = async () => (await left.boundingBox())!.width / area.width;
    expect(await ratio()).toBeCloseTo(0.5, 1);
    const divider = (await page.locator("[data-divider]").boundingBox())!;
    const y = divider.y + divider.height / 2;
    for (const [x, expected] of [
      [area.x + 5, 0.2],
      [area.x + area.width - 2, 0.8],
      [area.x + area.width * 0.35, 0.35],
    ] as const) {
      const d = (await page.locator("[data-divider]").boundingBox())!;
      await page.mouse.move(d.x + 2, y);
      await page.mouse.down();
      await page.mouse.move(x, y, { steps: 4 });
      await page.mouse.up();
      expect(await ratio()).toBeCloseTo(expected, 1);
    }
    // Both panes hold a live terminal of their own session.
    const sessions = await page.locator("[data-pane] .xterm").count();
    expect(sessions).toBe(2);
    await saveScreenshot(page, "workbench-split-dark");
    await page.keyboard.press("Control+\\");
    await expect.poll(() => right.count()).toBe(0);
  }, 60_000);

  it("a terminal keeps its screen and scrollback through the split and a tab switch while split", async () => {
    const page = await open();
    await newLocal(page, 1);
    await newLocal(page, 2);
    const [a, b] = (await page.locator("[data-tab]").evaluateAll((els) => els.map((e) => e.getAttribute("data-tab")!))).map((id) =>
      id.slice("terminal-".length),
    );
    // Output past the screen, a different run in each.
    await page.keyboard.type("seq 1 300");
    await page.keyboard.press("Enter");
    await expect.poll(() => shows(page, b, "300"), { timeout: 10_000 }).toBe(true);
    await page.keyboard.press("Control+Tab");
    await page.keyboard.type("seq 5000 5300");
    await page.keyboard.press("Enter");
    await expect.poll(() => shows(page, a, "5300"), { timeout: 10_000 }).toBe(true);
    const beforeA = await screenAndScrollback(page, a);
    await page.keyboard.press("Control+Tab");
    const beforeB = await screenAndScrollback(page, b);
    await page.keyboard.press("Control+Tab");
    expect(beforeA.split("\n").filter((l) => /^5\d{3}$/.test(l.trimEnd()))).toHaveLength(301);
    expect(beforeB.split("\n").filter((l) => /^\d{1,3}$/.test(l.trimEnd()))).toHaveLength(300);

    await page.keyboard.press("Control+\\");
    await expect.poll(() => page.locator('[data-pane="right"]').count()).toBe(1);
    await expect.poll(() => shows(page, b, "300"), { timeout: 5_000 }).toBe(true);
    await saveScreenshot(page, "workbench-split-kept-dark");
    await page.locator("[data-menu=view]").click();
    await page.getByRole("menuitem", { name: "테마: 라이트로 전환" }).click();
    await expect.poll(() => page.evaluate(() => document.documentElement.dataset.theme)).toBe("light");
    await saveScreenshot(page, "workbench-split-kept-light");
    // The other tab while split: it takes the left pane, the first one the right.
    await page.keyboard.press("Control+Tab");
    await expect.poll(() => page.locator(`[data-terminal="${b}"]`).getAttribute("data-pane")).toBe("left");
    expect(await page.locator(`[data-terminal="${a}"]`).getAttribute("data-pane")).toBe("right");
    await expect.poll(() => shows(page, a, "5300"), { timeout: 5_000 }).toBe(true);
    await page.keyboard.press("Control+\\");
    await expect.poll(() => page.locator("[data-pane]").count()).toBe(0);
    // One emulator per session throughout.
    expect(await page.locator("[data-contents] .xterm").count()).toBe(2);
    await expect.poll(() => screenAndScrollback(page, b), { timeout: 5_000 }).toBe(beforeB);
    await page.keyboard.press("Control+Tab");
    await expect.poll(() => screenAndScrollback(page, a), { timeout: 5_000 }).toBe(beforeA);
  }, 90_000);

  async function dragTab(page: Page, dy: number) {
    const tab = (await page.locator("[data-tab]").first().boundingBox())!;
    const strip = (await page.locator("[data-strip]").boundingBox())!;
    await page.mouse.move(tab.x + tab.width / 2, tab.y + tab.height / 2);
    await page.mouse.down();
    await page.mouse.move(tab.x + tab.width / 2, tab.y + tab.height / 2 + 10, { steps: 2 });
    await page.mouse.move(tab.x + tab.width / 2, strip.y + strip.height + dy, { steps: 4 });
    await page.mouse.up();
  }
  const tearOffs = () => bound!.calls.filter((c) => c.cmd === "create_mini_window");

  it("a tab released 41 px below the strip is torn off, 40 px is not, and a single tab never", async () => {
    const page = await open();
    await newLocal(page, 1);
    await dragTab(page, 200);
    await bound!.settle();
    expect(tearOffs()).toHaveLength(0);
    await newLocal(page, 2);
    await dragTab(page, 40);
    await bound!.settle();
    expect(tearOffs()).toHaveLength(0);
    const first = await page.locator("[data-tab]").first().getAttribute("data-tab");
    await dragTab(page, 41);
    await expect.poll(() => tearOffs().length).toBe(1);
    const args = tearOffs()[0].args as { tabId: string; tabData: Record<string, unknown>; size: unknown };
    expect(args.tabId).toBe(first);
    expect(args.tabData).toMatchObject({ type: "terminal", sessionId: first!.slice("terminal-".length) });
    expect(args.size).toStrictEqual({ width: 800, height: 500 });
  }, 60_000);

  it("the activity bar toggles the sidebar; the resizer stops at 400 px and is stored 300 ms later", async () => {
    const page = await open();
    const sessionsButton = page.getByRole("button", { name: "세션", exact: true });
    await sessionsButton.click();
    expect(await page.locator('[data-region="leftSidebar"]').count()).toBe(0);
    await sessionsButton.click();
    expect(await page.locator('[data-region="leftSidebar"]').count()).toBe(1);
    const r = (await page.locator('[data-region="leftResizer"]').boundingBox())!;
    await page.mouse.move(r.x + 2, r.y + 100);
    await page.mouse.down();
    await page.mouse.move(r.x + 600, r.y + 100, { steps: 6 });
    await page.mouse.up();
    expect((await page.locator('[data-region="leftSidebar"]').boundingBox())!.width).toBe(400);
    await expect
      .poll(() => page.evaluate(() => JSON.parse(localStorage.getItem("quorvel-workbench") ?? "{}").leftSidebarWidth))
      .toBe(400);
    await page.locator('[data-region="leftResizer"]').dblclick();
    expect((await page.locator('[data-region="leftSidebar"]').boundingBox())!.width).toBe(220);
  }, 60_000);

  it("the light theme", async () => {
    const page = await open();
    await page.evaluate(() => localStorage.setItem("quorvel-settings", JSON.stringify({ theme: "light" })));
    await page.reload();
    await newLocal(page, 1);
    await newLocal(page, 2);
    expect(await page.evaluate(() => document.documentElement.getAttribute("data-theme"))).toBe("light");
    await saveScreenshot(page, "workbench-light");
  }, 60_000);
});
