// Closing a terminal tab lets go of its view: the engine can collect its emulator.
import { describe, expect, it } from "vitest";
import { usePageHarness } from "../support/page-harness";

const h = usePageHarness({ closeSessions: true });

describe("closed terminal tabs", { timeout: 120_000 }, () => {
  it("leave nothing in the page that holds their emulators", async () => {
    const bound = await h.open();
    const page = bound.page;
    const cdp = await bound.context.newCDPSession(page);
    const TABS = 5;
    for (let i = 0; i < TABS; i++) {
      await page.getByRole("button", { name: "새 로컬 터미널" }).click();
      await expect.poll(() => page.locator("[data-tab]").count(), { timeout: 15_000 }).toBe(1);
      await expect.poll(() => page.locator(".xterm-screen canvas").count(), { timeout: 15_000 }).toBeGreaterThan(0);
      const tracked = await page.evaluate(async () => {
        const w = window as unknown as { __gone?: { n: number; r: FinalizationRegistry<number> } };
        // Each collection marks the document, which wakes the hook's waits.
        w.__gone ??= {
          n: 0,
          r: new FinalizationRegistry(() => document.documentElement.setAttribute("data-gone", String(++w.__gone!.n))),
        };
        const T = window.__quorvelTest!;
        const id = await T.until(() => document.querySelector<HTMLElement>("[data-terminal-session]")?.dataset.terminalSession);
        const term = (await T.until(() => T.emulator(id)))!;
        w.__gone.r.register(term, 0);
        return true;
      });
      expect(tracked).toBe(true);
      await page.locator('[role="tab"][aria-selected="true"]').getByRole("button", { name: "탭 닫기" }).click();
      await expect.poll(() => page.locator("[data-tab]").count(), { timeout: 15_000 }).toBe(0);
      await expect.poll(() => page.locator("[data-terminal-session]").count(), { timeout: 15_000 }).toBe(0);
    }
    // The registry's callbacks run after the collection, each in a task of its own: the
    // count is read once they have come, or after a second without one.
    const collected = async () => {
      await cdp.send("HeapProfiler.collectGarbage");
      return page.evaluate(async (tabs) => {
        const gone = (window as unknown as { __gone: { n: number } }).__gone;
        return window.__quorvelTest!.until(() => gone.n === tabs && tabs, 1000).catch(() => gone.n);
      }, TABS);
    };
    await expect.poll(collected, { timeout: 20_000 }).toBe(TABS);
  });
});
