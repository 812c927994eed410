// What a burst of back-end events renders again: transfer progress renders the
// transfer cards, never the page around them or the terminal views. Renders are
// counted through React's developer-tools hook, which the built page also calls
// after each commit: a terminal wrapper rendered again carries a new props object.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { usePageHarness } from "../support/page-harness";

const h = usePageHarness({ closeSessions: true });

// Runs in the page before React loads.
function countRenders() {
  const renders: Record<string, number> = {};
  const seen = new Map<string, unknown>();
  type Fiber = { type: unknown; memoizedProps: Record<string, unknown> | null; child: Fiber | null; sibling: Fiber | null };
  const walk = (first: Fiber | null) => {
    for (let f = first; f; f = f.sibling) {
      const id = typeof f.type === "string" ? f.memoizedProps?.["data-terminal"] : undefined;
      if (typeof id === "string" && seen.get(id) !== f.memoizedProps) {
        seen.set(id, f.memoizedProps);
        renders[id] = (renders[id] ?? 0) + 1;
      }
      walk(f.child);
    }
  };
  Object.defineProperty(window, "__renders", { value: renders });
  Object.defineProperty(window, "__REACT_DEVTOOLS_GLOBAL_HOOK__", {
    value: {
      supportsFiber: true,
      isDisabled: false,
      renderers: new Map(),
      inject: () => 1,
      onCommitFiberRoot: (_id: number, root: { current: Fiber }) => walk(root.current.child),
      onCommitFiberUnmount: () => {},
      onPostCommitFiberRoot: () => {},
      checkDCE: () => {},
    },
  });
}

const renders = (page: Page, id: string) =>
  page.evaluate((sid) => (window as unknown as { __renders: Record<string, number> }).__renders[sid] ?? 0, id);

// The count once it has not moved for a while: the shell's prompt and the size checks
// after the first fit (the last 800 ms in, later on a loaded machine) settle the view.
async function settled(page: Page, id: string): Promise<number> {
  let last = -1;
  let still = 0;
  for (let tries = 0; tries < 100; tries++) {
    const n = await renders(page, id);
    still = n === last ? still + 1 : 0;
    last = n;
    if (still >= 12) return n;
    await page.waitForTimeout(200);
  }
  throw new Error(`the terminal view kept rendering (${last} renders)`);
}

describe("renders", () => {
  it("transfer progress renders the transfer cards and no terminal view", async () => {
    const bound = await h.open();
    const page = bound.page;
    await bound.context.addInitScript(countRenders);
    await page.reload();
    await page.locator("[data-region=workbench]").waitFor();
    await page.getByRole("button", { name: "새 로컬 터미널" }).click();
    await page.locator("[data-terminal] .xterm").waitFor({ timeout: 15_000 });
    const sid = (await page.locator("[data-terminal]").getAttribute("data-terminal"))!;
    const before = await settled(page, sid);
    expect(before).toBeGreaterThan(0);

    for (let i = 1; i <= 20; i++) {
      await bound.emit("transfer:progress", { transfer_id: "t1", session_id: sid, bytes_sent: i * 50, total_bytes: 1000, percentage: i * 5 });
    }
    const detail = page.locator('[data-transfer="uploading"] [data-transfer-detail]');
    await expect.poll(() => detail.textContent()).toBe("100% • 1000 B / 1000 B");
    expect(await renders(page, sid)).toBe(before);

    // The count does see a render of the page: the right sidebar's toggle is page state.
    await page.locator("[data-region=rightToggle] button").first().click();
    await expect.poll(() => renders(page, sid)).toBeGreaterThan(before);
  }, 60_000);
});
