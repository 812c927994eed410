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

// The count once the view has started: its last size check after the first fit ran and
// its shell drew the prompt (whose directory the page keeps), then two frames for the
// page to commit what those set.
async function started(page: Page, id: string): Promise<number> {
  await page.evaluate(async (sid) => {
    const t = window.__quorvelTest!;
    await t.waitFor("terminal-started", (d) => d.session === sid);
    await t.until(() => t.terminal(sid)?.lines.some((l) => l !== ""));
    await t.frames(2);
  }, id);
  return renders(page, id);
}

// A page with its terminal view counted and started.
async function openTerminal() {
  const bound = await h.open();
  const page = bound.page;
  const logged: string[] = [];
  page.on("console", (m) => logged.push(m.text()));
  await bound.context.addInitScript(countRenders);
  await page.reload();
  await page.locator("[data-region=workbench]").waitFor();
  await page.getByRole("button", { name: "새 로컬 터미널" }).click();
  await page.locator("[data-terminal] .xterm").waitFor({ timeout: 15_000 });
  const sid = (await page.locator("[data-terminal]").getAttribute("data-terminal"))!;
  return { bound, page, sid, logged, before: await started(page, sid) };
}

describe("renders", () => {
  it("transfer progress renders the transfer cards and no terminal view", async () => {
    const { bound, page, sid, before } = await openTerminal();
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

  it("the page's update check renders no terminal view", async () => {
    const { page, sid, logged, before } = await openTerminal();
    // The test host has no update to offer: the check, a few seconds after the page came, fails.
    await expect
      .poll(async () => logged.some((l) => l.includes("업데이트 확인 실패")) || (await renders(page, sid)) !== before, {
        timeout: 30_000,
      })
      .toBe(true);
    await page.evaluate(() => window.__quorvelTest!.frames(2));
    expect(await renders(page, sid)).toBe(before);
  }, 60_000);
});
