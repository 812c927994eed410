// The tab strip with more tabs than fit, in Chromium with its scroll bars
// drawn, against the real back end with local shells.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { saveScreenshot } from "../support/browser";
import { usePageHarness } from "../support/page-harness";

const h = usePageHarness({ closeSessions: true, browser: { scrollbars: true } });

async function open() {
  const bound = await h.open({ viewport: { width: 900, height: 600 } });
  return bound.page;
}

async function newLocal(page: Page, count: number) {
  await page.getByRole("button", { name: "새 로컬 터미널" }).click();
  await expect.poll(() => page.locator("[data-tab]").count(), { timeout: 15_000 }).toBe(count);
}

// Each tab's box and how much of it the strip shows, in the strip's visible area.
const layout = (page: Page) =>
  page.locator("[data-strip]").evaluate((strip) => {
    const s = strip.getBoundingClientRect();
    const view = { left: s.left, right: s.left + strip.clientWidth, top: s.top, bottom: s.top + strip.clientHeight };
    return {
      overflows: strip.scrollWidth > strip.clientWidth,
      view,
      tabs: [...strip.querySelectorAll<HTMLElement>("[data-tab]")].map((t) => {
        const r = t.getBoundingClientRect();
        return { id: t.dataset.tab!, left: r.left, right: r.right, top: r.top, bottom: r.bottom, active: t.getAttribute("aria-selected") === "true" };
      }),
    };
  });

const closeButtonAt = (page: Page, x: number, y: number) =>
  page.evaluate(([px, py]) => {
    const b = document.elementFromPoint(px, py)?.closest("button[aria-label='탭 닫기']");
    return b ? b.closest("[data-tab]")!.getAttribute("data-tab") : null;
  }, [x, y] as const);

describe("tab strip", () => {
  it("more tabs than fit: the new tab is in view, no scroll bar covers the labels, a close moves nothing under the pointer", async () => {
    const page = await open();
    for (let n = 1; n <= 6; n++) {
      await newLocal(page, n);
      // Each new tab is the active one and fully in view.
      await expect
        .poll(async () => {
          const l = await layout(page);
          const t = l.tabs.find((x) => x.active)!;
          return t.id === l.tabs.at(-1)!.id && t.left >= l.view.left - 0.5 && t.right <= l.view.right + 0.5;
        })
        .toBe(true);
    }
    const l = await layout(page);
    expect(l.overflows).toBe(true);
    await saveScreenshot(page, "tabstrip-overflow-dark");
    await page.locator("[data-menu=view]").click();
    await page.getByRole("menuitem", { name: "테마: 라이트로 전환" }).click();
    await expect.poll(() => page.evaluate(() => document.documentElement.dataset.theme)).toBe("light");
    await saveScreenshot(page, "tabstrip-overflow-light");
    // Every tab lies within what the strip shows: nothing is drawn over its lower half.
    for (const t of l.tabs) expect([t.top >= l.view.top - 0.5, t.bottom <= l.view.bottom + 0.5]).toStrictEqual([true, true]);
    // A click low on a visible label switches to its tab.
    const target = l.tabs.find((t) => !t.active && t.left >= l.view.left && t.right <= l.view.right)!;
    await page.mouse.click(target.left + 30, target.bottom - 3);
    await expect.poll(() => page.locator('[role="tab"][aria-selected="true"]').getAttribute("data-tab")).toBe(target.id);

    // The × of a tab in view, clicked: once the tab has gone, the pointer is over no other tab's ×.
    // (The notices of the new tabs stand over the strip's right end for a while.)
    await expect.poll(() => page.locator("[data-notice]").count(), { timeout: 10_000 }).toBe(0);
    const before = await layout(page);
    const victim = before.tabs.filter((t) => t.left >= before.view.left && t.right <= before.view.right).at(-2)!;
    const button = page.locator(`[data-tab="${victim.id}"] button[aria-label='탭 닫기']`);
    const b = (await button.boundingBox())!;
    const [x, y] = [b.x + b.width / 2, b.y + b.height / 2];
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.up();
    await expect.poll(() => page.locator("[data-tab]").count(), { timeout: 10_000 }).toBe(5);
    expect(await closeButtonAt(page, x, y)).toBeNull();
    // The other tabs stayed where they were.
    const after = await layout(page);
    for (const t of after.tabs) expect(t.left).toBeCloseTo(before.tabs.find((o) => o.id === t.id)!.left, 0);
    // Once the pointer leaves the strip, the tabs close up.
    await page.mouse.move(x, 400);
    await expect.poll(() => page.locator("[data-tab-gap]").count()).toBe(0);
  }, 120_000);

  // Which tab: the active one in the middle, one behind it, the last one; with the strip
  // overflowing and scrolled to its end, and with room to spare.
  it.each([
    ["the active tab", 6, (ids: string[], active: string) => active === ids[3], 3],
    ["the active tab, the one taking over out of view", 8, (ids: string[], active: string) => active === ids[1], 1],
    ["the last tab", 6, () => true, 5],
    ["a tab with room to spare", 3, () => true, 1],
    ["the active tab with room to spare", 3, (ids: string[], active: string) => active === ids[1], 1],
  ] as const)("closing %s by its × moves no other tab under the pointer", async (_name, count, ready, index) => {
    const page = await open();
    for (let n = 1; n <= count; n++) await newLocal(page, n);
    await expect.poll(() => page.locator("[data-notice]").count(), { timeout: 10_000 }).toBe(0);
    let l = await layout(page);
    const ids = l.tabs.map((t) => t.id);
    if (!ready(ids, l.tabs.find((t) => t.active)!.id)) {
      await page.locator(`[data-tab="${ids[index]}"]`).click();
      await expect.poll(() => page.locator('[role="tab"][aria-selected="true"]').getAttribute("data-tab")).toBe(ids[index]);
    }
    const button = page.locator(`[data-tab="${ids[index]}"] button[aria-label='탭 닫기']`);
    await button.scrollIntoViewIfNeeded();
    l = await layout(page);
    const b = (await button.boundingBox())!;
    const [x, y] = [b.x + b.width / 2, b.y + b.height / 2];
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.up();
    await expect.poll(() => page.locator("[data-tab]").count(), { timeout: 10_000 }).toBe(count - 1);
    expect(await closeButtonAt(page, x, y)).toBeNull();
    const after = await layout(page);
    for (const t of after.tabs) expect(t.left - l.tabs.find((o) => o.id === t.id)!.left, t.id).toBeCloseTo(0, 1);
    // Once the pointer leaves the strip the tabs close up and the active one is in view.
    await page.mouse.move(x, 400);
    await expect.poll(() => page.locator("[data-tab-gap]").count()).toBe(0);
    await expect
      .poll(async () => {
        const now = await layout(page);
        const t = now.tabs.find((o) => o.active)!;
        return t.left >= now.view.left - 0.5 && t.right <= now.view.right + 0.5;
      })
      .toBe(true);
  }, 120_000);

  it("a new tab's highlight ends though another tab comes within its 1.2 s", async () => {
    const page = await open();
    // The settings tab opens the moment the terminal's tab shows: a second change within 1.2 s.
    const armed = page.evaluate(
      () =>
        new Promise<void>((resolve) => {
          const go = () => {
            window.dispatchEvent(new KeyboardEvent("keydown", { key: ",", ctrlKey: true, bubbles: true }));
            resolve();
          };
          const watch = new MutationObserver(() => {
            if (!document.querySelector("[data-tab]")) return;
            watch.disconnect();
            go();
          });
          watch.observe(document.body, { childList: true, subtree: true });
        }),
    );
    await page.getByRole("button", { name: "새 로컬 터미널" }).click();
    await armed;
    await expect.poll(() => page.locator("[data-tab]").count(), { timeout: 15_000 }).toBe(2);
    const first = page.locator("[data-tab]").first();
    // Its glow ends: no longer the active tab, it is transparent again.
    await expect
      .poll(() => first.evaluate((t) => getComputedStyle(t).backgroundColor), { timeout: 4_000 })
      .toBe("rgba(0, 0, 0, 0)");
  }, 60_000);
});
