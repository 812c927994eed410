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
      const tracked = await page.evaluate(() => {
        const w = window as unknown as { __gone?: { n: number; r: FinalizationRegistry<number> } };
        w.__gone ??= { n: 0, r: new FinalizationRegistry(() => w.__gone!.n++) };
        const el = document.querySelector("[data-terminal-session]");
        const key = el && Object.keys(el).find((k) => k.startsWith("__reactFiber$"));
        for (let f = key ? (el as unknown as Record<string, any>)[key] : null; f; f = f.return) {
          for (let s = f.memoizedState; s && typeof s === "object" && "next" in s; s = s.next) {
            const t = s.memoizedState?.current?.term;
            if (t && typeof t.onWriteParsed === "function") {
              w.__gone.r.register(t, 0);
              return true;
            }
          }
        }
        return false;
      });
      expect(tracked).toBe(true);
      await page.locator('[role="tab"][aria-selected="true"]').getByRole("button", { name: "탭 닫기" }).click();
      await expect.poll(() => page.locator("[data-tab]").count(), { timeout: 15_000 }).toBe(0);
      await expect.poll(() => page.locator("[data-terminal-session]").count(), { timeout: 15_000 }).toBe(0);
    }
    const collected = async () => {
      await cdp.send("HeapProfiler.collectGarbage");
      await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
      return page.evaluate(() => (window as unknown as { __gone: { n: number } }).__gone.n);
    };
    await expect.poll(collected, { timeout: 20_000 }).toBe(TABS);
  });
});
