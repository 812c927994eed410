// Tooltips of titled controls, drawn by the page, against the real back end with
// local shells: they show on hover and go with their control.
import type { Locator, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { saveScreenshot } from "../support/browser";
import { usePageHarness } from "../support/page-harness";

const h = usePageHarness({ closeSessions: true });

async function withLocal(): Promise<{ page: Page; session: string }> {
  const page = (await h.open()).page;
  await page.locator("[data-region=workbench]").waitFor();
  await page.getByRole("button", { name: "새 로컬 터미널" }).click();
  await page.locator("[data-terminal] .xterm").waitFor({ state: "attached", timeout: 15_000 });
  const session = (await page.locator("[data-terminal]").first().getAttribute("data-terminal"))!;
  return { page, session };
}

const tooltips = (page: Page) => page.locator('[role="tooltip"]').allTextContents();

describe("tooltips", () => {
  it("show the title on hover, keep the control's name, and go when the pointer leaves", async () => {
    const { page } = await withLocal();
    const close = page.locator("[data-tab]").first().getByRole("button", { name: "탭 닫기" });
    await close.hover();
    await expect.poll(() => tooltips(page)).toStrictEqual(["닫기"]);
    // Only the page's tooltip: the title is held while the pointer is over it.
    expect(await close.getAttribute("title")).toBeNull();
    await saveScreenshot(page, "tooltip-tab-close-dark");
    await page.mouse.move(600, 400);
    await expect.poll(() => tooltips(page)).toStrictEqual([]);
    expect(await close.getAttribute("title")).toBe("닫기");
  }, 60_000);

  it("show a name the panel cut short in full, and none for a name that fits", async () => {
    const { page, session } = await withLocal();
    const long = "a session name far too long for the session list to show it whole: " + "x".repeat(40);
    await page.locator("[data-tab-label]").dblclick();
    await page.getByRole("textbox", { name: "탭 이름" }).fill(long);
    await page.getByRole("textbox", { name: "탭 이름" }).press("Enter");
    const row = page.locator(`[data-session="${session}"]`);
    await expect.poll(() => row.textContent()).toBe(long);
    await row.hover();
    await expect.poll(() => tooltips(page)).toStrictEqual([long]);
    await saveScreenshot(page, "tooltip-cut-name-dark");
    expect(await row.locator("[title]").count()).toBe(0); // nothing left behind
    await page.mouse.move(600, 400);
    await expect.poll(() => tooltips(page)).toStrictEqual([]);
    // A name with room to spare shows no tooltip.
    await page.locator("[data-tab-label]").dblclick();
    await page.getByRole("textbox", { name: "탭 이름" }).fill("short");
    await page.getByRole("textbox", { name: "탭 이름" }).press("Enter");
    await expect.poll(() => row.textContent()).toBe("short");
    await row.hover();
    await page.waitForTimeout(1000);
    expect(await tooltips(page)).toStrictEqual([]);
  }, 60_000);

  // Each control goes without a press or a key from the user: its session closes.
  const cases: [string, (p: Page) => Promise<Locator>, string][] = [
    ["a closed tab's close button", async (p) => p.locator("[data-tab]").first().getByRole("button", { name: "탭 닫기" }), "닫기"],
    [
      "a button of the file explorer, gone with its session",
      async (p) => {
        await p.locator('button[aria-pressed][aria-label="파일 탐색기"]').click();
        return p.locator('[data-panel="explorer"]').getByRole("button", { name: "새로고침" });
      },
      "새로고침",
    ],
  ];
  it.each(cases)("of %s leave with it", async (_name, control, text) => {
    const { page, session } = await withLocal();
    const c = await control(page);
    await c.hover();
    await expect.poll(() => tooltips(page)).toStrictEqual([text]);
    await h.host.call("close_session", { sessionId: session });
    await expect.poll(() => c.count()).toBe(0);
    await expect.poll(() => tooltips(page)).toStrictEqual([]);
  }, 60_000);
});
