// The settings page, the update dialog, the palette, the menus and the
// shortcuts in Chromium against the real back end with local shells.
import { existsSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { saveScreenshot, type BoundPage, type PlatformHandler } from "../support/browser";
import { usePageHarness } from "../support/page-harness";

const h = usePageHarness({ closeSessions: true });
let bound: BoundPage | undefined;

async function open(platform?: PlatformHandler) {
  bound = await h.open({ platform });
  await expect.poll(() => bound!.page.locator("[data-region=workbench]").count()).toBe(1);
  return bound.page;
}

async function newLocal(page: Page) {
  const before = await page.locator("[data-tab]").count();
  await page.getByRole("button", { name: "새 로컬 터미널" }).click();
  await expect.poll(() => page.locator("[data-terminal] .xterm").count(), { timeout: 15_000 }).toBe(before + 1);
}

const focusTerminal = async (page: Page) => {
  await page.locator('[data-terminal] .xterm-helper-textarea').last().focus();
  await expect.poll(() => page.evaluate(() => !!document.activeElement?.closest(".qv-term"))).toBe(true);
};

const sentBytes = () => bound!.calls.filter((c) => c.cmd === "session_write").flatMap((c) => c.args.data as number[]);
const visibleSections = (page: Page) => page.locator("[data-settings-section]").evaluateAll((els) => els.map((e) => e.getAttribute("data-settings-section")));

// Presses Escape at the element the selector finds, in the same task that puts it on the
// page (a mutation's microtask), before anything the page runs after that paint.
const escapeWhenShown = (page: Page, selector: string) =>
  page.evaluate((selector) => {
    new MutationObserver((_, seen) => {
      const el = document.querySelector(selector);
      if (!el) return;
      seen.disconnect();
      el.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    }).observe(document.body, { childList: true, subtree: true });
  }, selector);

describe("settings page", () => {
  it("search narrows the sections; a font size change applies to the terminal and survives a reload", async () => {
    const page = await open();
    await newLocal(page);
    await page.keyboard.press("Control+,");
    const search = page.getByPlaceholder("설정 검색...");
    await expect.poll(() => visibleSections(page)).toEqual(["appearance", "terminal", "shortcuts", "gateway", "about"]);
    for (const theme of ["dark", "light"]) {
      await page.getByRole("button", { name: theme === "dark" ? "Dark" : "Light", exact: true }).click();
      await expect.poll(() => page.evaluate(() => document.documentElement.dataset.theme)).toBe(theme);
      await page.waitForTimeout(200);
      await saveScreenshot(page, `settings-${theme}`);
    }
    await page.getByRole("button", { name: "Dark", exact: true }).click();
    // Each theme applied (the stored one at start, then each switch) hands its canvas to the
    // back end, which keeps the last for the windows' first paint at the next start.
    const canvases = () => bound!.calls.filter((c) => c.cmd === "save_window_canvas").map((c) => c.args.color);
    await expect.poll(canvases).toEqual(["#0b1220", "#f5f7fa", "#0b1220"]);
    const kept = join(h.host.root, "data", "dev.quorvel.app", "window-canvas.json");
    await expect.poll(() => (existsSync(kept) ? JSON.parse(readFileSync(kept, "utf8")).color : null)).toBe("#0b1220");
    await search.fill("FONT");
    await expect.poll(() => visibleSections(page)).toEqual(["terminal"]);
    expect(await page.locator("nav[aria-label='설정 섹션'] [data-section-link]").allTextContents()).toEqual(["터미널"]);
    await search.fill("xyz");
    await expect.poll(() => visibleSections(page)).toEqual([]);
    expect(await page.getByText("검색 결과가 없습니다.").isVisible()).toBe(true);
    await search.fill("");

    // The shortcut table in its order.
    const rows = await page.locator("[data-shortcut-row] kbd").allTextContents();
    expect(rows).toEqual([
      "Ctrl+Shift+P", "Ctrl+Shift+E", "Ctrl+Shift+N", "Ctrl+W", "Ctrl+Tab", "Ctrl+Shift+Tab", "Ctrl+B",
      "Ctrl+Alt+B", "Ctrl+F", "Ctrl+Shift+D", "Ctrl+Shift+S", "Ctrl+\\", "Ctrl+,",
    ]);

    // The terminal's grid (the status bar's columns × rows) follows its font size.
    const grid = () => page.locator("[data-terminal-size]").textContent().catch(() => "");
    await page.locator("[data-tab]").first().click();
    await expect.poll(grid).toMatch(/^\d+×\d+$/);
    const before = await grid();
    await page.keyboard.press("Control+,");
    await page.locator("#settings-font-size").fill("21");
    expect(await page.locator("[data-font-preview]").evaluate((e) => getComputedStyle(e).fontSize)).toBe("21px");
    await page.locator("[data-tab]").first().click();
    await expect.poll(grid).not.toBe(before);
    const [c14, c21] = [before, await grid()].map((g) => Number(g!.split("×")[0]));
    expect(c21).toBeLessThan(c14);
    await page.reload();
    await expect.poll(() => page.locator("[data-tab]").count(), { timeout: 10_000 }).toBe(1);
    await page.locator("[data-tab]").first().click();
    // The grid of the larger font again (give or take the font's load after a reload).
    await expect.poll(async () => Number((await grid())!.split("×")[0] || 0), { timeout: 10_000 }).toBeGreaterThan(0);
    await expect.poll(async () => Number((await grid())!.split("×")[0]), { timeout: 10_000 }).toBeLessThan(c14);
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem("quorvel-settings")))!).terminalFontSize).toBe(21);
    expect(await bound!.violations()).toStrictEqual([]);
  }, 90_000);

  it("the about section shows the version and renders the licences", async () => {
    const page = await open();
    await page.keyboard.press("Control+,");
    await page.getByPlaceholder("설정 검색...").fill("버전");
    await expect.poll(() => visibleSections(page)).toEqual(["about"]);
    const version = (await h.host.request("get_app_info")).value as { version: string };
    await expect.poll(() => page.locator("#settings-about [data-about-version]").textContent()).toBe(version.version);
    await page.getByRole("button", { name: "오픈소스 라이선스" }).click();
    const box = page.locator("[data-licenses]");
    await expect.poll(() => box.locator("h1, h2, h3").count(), { timeout: 10_000 }).toBeGreaterThan(0);
    // Rendered, not shown as Markdown source.
    expect(await box.textContent()).not.toMatch(/^#/m);
    expect(await box.evaluate((e) => getComputedStyle(e).fontSize)).toBe("11px");
    await saveScreenshot(page, "settings-licences-dark");
  }, 60_000);
});

describe("updates", () => {
  it("an offered update installs with progress and the dialog can be closed after it", async () => {
    let page!: Page;
    const platform: PlatformHandler = async (cmd, args) => {
      if (cmd === "plugin:updater|check") return { version: "0.9.0", body: "새 기능\n고친 것" };
      if (cmd === "plugin:updater|download_and_install") {
        const channel = args.onEvent as string;
        const send = (payload: unknown) => bound!.emit(channel, payload);
        await send({ event: "Started", data: { contentLength: 400 } });
        await send({ event: "Progress", data: { chunkLength: 100 } });
        await expect.poll(() => page.locator("[data-update-progress]").textContent()).toContain("25%");
        await saveScreenshot(page, "update-installing-dark");
        await send({ event: "Progress", data: { chunkLength: 300 } });
        await send({ event: "Finished" });
        return null;
      }
      return undefined;
    };
    page = await open(platform);
    const dialog = page.getByRole("dialog", { name: "업데이트 가능" });
    await expect.poll(() => dialog.isVisible(), { timeout: 10_000 }).toBe(true);
    expect(await dialog.textContent()).toContain("v0.9.0 버전이 준비되었습니다");
    expect(await page.locator("[data-release-notes]").textContent()).toBe("새 기능\n고친 것");
    await saveScreenshot(page, "update-dialog-dark");
    await page.getByRole("button", { name: "업데이트 설치" }).click();
    await expect.poll(() => page.locator("[data-update-installed]").isVisible(), { timeout: 10_000 }).toBe(true);
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog.count()).toBe(0);
    // Dismissing is "나중에" only: after an install the offer stays in the status bar.
    expect(await page.locator("[data-update-button]").count()).toBe(1);
  }, 60_000);

  it("Escape the moment the install is shown done closes the dialog", async () => {
    const page = await open(async (cmd, args) => {
      if (cmd === "plugin:updater|check") return { version: "0.9.0" };
      if (cmd === "plugin:updater|download_and_install") {
        await bound!.emit(args.onEvent as string, { event: "Finished" });
        return null;
      }
      return undefined;
    });
    const dialog = page.getByRole("dialog", { name: "업데이트 가능" });
    await expect.poll(() => dialog.isVisible(), { timeout: 10_000 }).toBe(true);
    await escapeWhenShown(page, "[data-update-installed]");
    await page.getByRole("button", { name: "업데이트 설치" }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await page.locator("[data-update-button]").count()).toBe(1);
  }, 60_000);

  it("나중에 drops the offer and its status-bar button", async () => {
    const page = await open(async (cmd) => (cmd === "plugin:updater|check" ? { version: "0.9.0" } : undefined));
    const dialog = page.getByRole("dialog", { name: "업데이트 가능" });
    await expect.poll(() => dialog.isVisible(), { timeout: 10_000 }).toBe(true);
    expect(await page.locator("[data-update-button]").count()).toBe(1);
    await page.getByRole("button", { name: "나중에" }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await page.locator("[data-update-button]").count()).toBe(0);
  }, 30_000);
});

describe("palette and menus", () => {
  it("command mode matches in order, the arrows stop at the ends, Enter on text searches the terminal", async () => {
    const page = await open();
    await newLocal(page);
    await page.locator("[data-palette-button]").click();
    const field = page.getByRole("combobox", { name: "명령 팔레트" });
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("role"))).toBe("combobox");
    const entries = () => page.locator("#command-palette-list [role=option]").allTextContents();
    await field.fill(">ssh");
    expect(await entries()).toEqual(["SSH 프로필 관리Ctrl+Shift+E"]);
    await field.fill(">zzz");
    expect(await page.locator("#command-palette-list").count()).toBe(0);
    await field.fill(">");
    expect(await page.locator("#command-palette-list [role=option]").count()).toBe(11);
    await saveScreenshot(page, "palette-dark");
    for (let i = 0; i < 12; i++) await field.press("ArrowDown");
    expect(await field.getAttribute("aria-activedescendant")).toBe("palette-item-10");
    for (let i = 0; i < 12; i++) await field.press("ArrowUp");
    expect(await field.getAttribute("aria-activedescendant")).toBe("palette-item-0");

    await field.fill("hello");
    await field.press("Enter");
    const searchBar = page.locator("[data-terminal-search] input").first();
    await expect.poll(() => searchBar.inputValue().catch(() => "")).toBe("hello");
    expect(await page.locator("[data-palette]").count()).toBe(1);

    // Running an entry closes the palette (still open: handing a search over keeps it).
    await field.fill(">설정");
    await field.press("Enter");
    await expect.poll(() => page.locator("[data-settings-page]").count()).toBe(1);
    expect(await page.locator("[data-palette]").count()).toBe(0);
  }, 60_000);

  it("a search handed over stays with its terminal: ×, Esc and clearing the palette end it", async () => {
    const page = await open();
    await newLocal(page);
    const bars = page.locator("[data-terminal-search]");
    const barQuery = () => bars.locator("input").inputValue().catch(() => "");
    await page.locator("[data-palette-button]").click();
    const field = page.getByRole("combobox", { name: "명령 팔레트" });
    await field.fill("hello");
    await field.press("Enter");
    await expect.poll(barQuery).toBe("hello");
    await bars.getByRole("button", { name: "닫기 (Esc)" }).click();
    await expect.poll(() => bars.count()).toBe(0);
    // Neither a new terminal nor going back brings the bar again.
    await newLocal(page);
    await page.waitForTimeout(300);
    expect(await bars.count()).toBe(0);
    await page.keyboard.press("Control+Tab");
    await page.waitForTimeout(300);
    expect(await bars.count()).toBe(0);

    await field.fill("world");
    await field.press("Enter");
    await expect.poll(barQuery).toBe("world");
    await bars.locator("input").press("Escape");
    await expect.poll(() => bars.count()).toBe(0);
    await page.keyboard.press("Control+Tab");
    await page.keyboard.press("Control+Tab");
    await page.waitForTimeout(300);
    expect(await bars.count()).toBe(0);

    await field.fill("again");
    await field.press("Enter");
    await expect.poll(barQuery).toBe("again");
    await saveScreenshot(page, "palette-search-dark");
    await field.fill("");
    await expect.poll(() => bars.count()).toBe(0);
  }, 60_000);

  it("after × or Esc the same query handed over again opens the bar; while the bar is open it does not search again", async () => {
    const page = await open();
    await newLocal(page);
    await focusTerminal(page);
    await page.keyboard.type("printf 'mark\\nmark\\nmark\\n'\n");
    const bars = page.locator("[data-terminal-search]");
    // Read at once: a bar that is not there reads as "".
    const barQuery = () => page.evaluate(() => document.querySelector<HTMLInputElement>("[data-terminal-search] input")?.value ?? "");
    const counter = () => page.evaluate(() => document.querySelector("[data-terminal-search] .qv-term-count")?.textContent ?? "");
    await page.locator("[data-palette-button]").click();
    const field = page.getByRole("combobox", { name: "명령 팔레트" });
    const ends: [string, () => Promise<void>][] = [
      ["×", () => bars.getByRole("button", { name: "닫기 (Esc)" }).click()],
      ["Esc", () => bars.locator("input").press("Escape")],
    ];
    for (const [how, end] of ends) {
      await field.fill("mark");
      await field.press("Enter");
      await expect.poll(barQuery, { message: how }).toBe("mark");
      await expect.poll(counter, { message: how }).toMatch(/^\d+\/\d+$/);
      const first = await counter();
      await field.press("Enter");
      await page.waitForTimeout(300);
      expect(await counter(), `${how}: unchanged query searched again`).toBe(first);
      await end();
      await expect.poll(() => bars.count(), { message: how }).toBe(0);
      // The same text, typed again and handed over, is a new search.
      await field.fill("mark");
      await field.press("Enter");
      await expect.poll(barQuery, { message: `${how}: the bar came back` }).toBe("mark");
      await expect.poll(counter, { message: how }).toMatch(/^\d+\/\d+$/);
      await end();
      await expect.poll(() => bars.count(), { message: how }).toBe(0);
    }
  }, 60_000);

  it("Escape the moment a handed-over search bar shows closes it", async () => {
    const page = await open();
    await newLocal(page);
    await page.locator("[data-palette-button]").click();
    const field = page.getByRole("combobox", { name: "명령 팔레트" });
    await field.fill("mark");
    await escapeWhenShown(page, "[data-terminal-search] input");
    await field.press("Enter");
    await expect.poll(() => page.locator("[data-terminal-search]").count()).toBe(0);
  }, 60_000);

  it("Ctrl+F in the palette or a dialog stays there; in the terminal it opens the search bar", async () => {
    const page = await open();
    await newLocal(page);
    const bars = page.locator("[data-terminal-search]");
    const focusIs = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.id ?? "");
    await page.locator("[data-palette-button]").click();
    await expect.poll(focusIs).toBe("명령 팔레트");
    await page.keyboard.press("Control+f");
    await page.waitForTimeout(300);
    expect([await bars.count(), await focusIs()]).toStrictEqual([0, "명령 팔레트"]);
    await page.keyboard.press("Escape");

    await page.keyboard.press("Control+Shift+N");
    const host = page.getByRole("dialog").getByLabel("Host");
    await host.fill("example");
    await page.keyboard.press("Control+f");
    await page.waitForTimeout(300);
    expect(await bars.count()).toBe(0);
    expect(await host.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);

    await focusTerminal(page);
    await page.keyboard.press("Control+f");
    await expect.poll(() => bars.count()).toBe(1);
  }, 60_000);

  it("a click on the backdrop closes the about box but not a form with typing in it", async () => {
    const page = await open();
    await page.locator("[data-menu=help]").click();
    await page.getByRole("menuitem", { name: "정보" }).click();
    const about = page.getByRole("dialog", { name: "정보" });
    await expect.poll(() => about.isVisible()).toBe(true);
    await page.mouse.click(10, 400);
    await expect.poll(() => about.count()).toBe(0);

    await page.keyboard.press("Control+Shift+N");
    const dialog = page.getByRole("dialog", { name: "New SSH Connection" });
    await dialog.getByLabel("Host").fill("half.example");
    await dialog.getByLabel("Username").fill("me");
    await page.mouse.click(10, 400);
    await page.waitForTimeout(200);
    expect(await dialog.getByLabel("Host").inputValue()).toBe("half.example");
    await saveScreenshot(page, "connection-dialog-kept-dark");
    // Pressed in a field and let go on the backdrop (a text selection running over): kept too.
    const box = (await dialog.getByLabel("Username").boundingBox())!;
    await page.mouse.move(box.x + 5, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(10, 400, { steps: 3 });
    await page.mouse.up();
    await page.waitForTimeout(200);
    expect(await dialog.getByLabel("Username").inputValue()).toBe("me");
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog.count()).toBe(0);
  }, 60_000);

  it("the menu bar's keys wrap left, right, up and down; the theme item switches the theme", async () => {
    const page = await open();
    await page.locator("[data-menu=file]").click();
    const openMenu = () => page.locator("[data-menu-list]").getAttribute("data-menu-list");
    expect(await openMenu()).toBe("file");
    await saveScreenshot(page, "menu-file-dark");
    await page.keyboard.press("ArrowLeft");
    expect(await openMenu()).toBe("help");
    await page.keyboard.press("ArrowRight");
    expect(await openMenu()).toBe("file");
    await page.keyboard.press("ArrowRight");
    expect(await openMenu()).toBe("view");
    const highlighted = () => page.locator("[data-menu-list] [data-highlighted] span").first().textContent();
    expect(await highlighted()).toBe("좌측 사이드바");
    await page.keyboard.press("ArrowUp");
    expect(await highlighted()).toBe("테마: 라이트로 전환");
    await page.keyboard.press("ArrowDown");
    expect(await highlighted()).toBe("좌측 사이드바");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Enter");
    expect(await page.locator("[data-menu-list]").count()).toBe(0);
    await expect.poll(() => page.evaluate(() => document.documentElement.dataset.theme)).toBe("light");
    await page.locator("[data-menu=view]").click();
    await saveScreenshot(page, "menu-view-light");
    await page.mouse.click(600, 500);
    expect(await page.locator("[data-menu-list]").count()).toBe(0);
    await page.locator("[data-menu=help]").click();
    await page.getByRole("menuitem", { name: "정보" }).click();
    const about = page.getByRole("dialog", { name: "정보" });
    await expect.poll(() => about.isVisible()).toBe(true);
    await saveScreenshot(page, "about-light");
    await page.keyboard.press("Escape");
    await expect.poll(() => about.count()).toBe(0);
  }, 60_000);
});

describe("shortcuts in a focused terminal", () => {
  it("Ctrl+B toggles the sidebar and sends nothing; Ctrl+W erases a word and the tab stays", async () => {
    const page = await open();
    await newLocal(page);
    await focusTerminal(page);
    const sidebar = page.locator("[data-region=leftSidebar]");
    expect(await sidebar.count()).toBe(1);
    const before = sentBytes().length;
    await page.keyboard.press("Control+b");
    await expect.poll(() => sidebar.count()).toBe(0);
    await page.keyboard.press("Control+b");
    await expect.poll(() => sidebar.count()).toBe(1);
    await bound!.settle();
    expect(sentBytes().slice(before)).not.toContain(0x02);

    await focusTerminal(page);
    const out = join(mkdtempSync(join(tmpdir(), "qv-keys-")), "out");
    await page.keyboard.type("echo one two");
    await page.keyboard.press("Control+w");
    await page.keyboard.type(`three > '${out}'`);
    await page.keyboard.press("Enter");
    await expect.poll(() => (existsSync(out) ? readFileSync(out, "utf8") : ""), { timeout: 10_000 }).toBe("one three\n");
    expect(sentBytes()).toContain(0x17);
    expect(await page.locator("[data-tab]").count()).toBe(1);
  }, 60_000);

  it("Ctrl+Shift+D with no session does nothing", async () => {
    const page = await open();
    await expect.poll(() => page.getByText("세션을 선택하거나 새로 만드세요").isVisible()).toBe(true);
    const panel = () =>
      page.evaluate(() => document.querySelector("[data-region=leftSidebar] [data-panel]")?.getAttribute("data-panel") ?? "sessions");
    const before = await panel();
    const sessionList = await page.getByRole("button", { name: "새 로컬 터미널" }).count();
    await page.keyboard.press("Control+Shift+D");
    await page.waitForTimeout(300);
    expect(await panel()).toBe(before);
    expect(await page.getByRole("button", { name: "새 로컬 터미널" }).count()).toBe(sessionList);
    expect(await page.locator("[role=dialog]").count()).toBe(0);
  }, 30_000);
});
