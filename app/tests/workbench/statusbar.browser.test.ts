// The status bar's counts and what it says with the settings page in front, and
// the explorer's upload lines across two batches, against the real back end.
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { saveScreenshot, type BoundPage } from "../support/browser";
import { usePageHarness } from "../support/page-harness";
import { holdPort } from "../support/ports";
import { Sshd, sshdUnavailable } from "../support/sshd";
import { screenshotsBothThemes, sshSession } from "../hub/helpers";

const noSshd = sshdUnavailable() !== undefined;
let sshd: Sshd | undefined;

beforeAll(async () => {
  if (!noSshd) sshd = await Sshd.start();
}, 60_000);
afterAll(() => sshd?.stop());

const h = usePageHarness({ closeSessions: true });
let bound: BoundPage;
let page: Page;

async function open() {
  bound = await h.open();
  page = bound.page;
  await page.locator("[data-region=workbench]").waitFor();
  return page;
}

async function newLocal() {
  const before = await page.locator("[data-tab]").count();
  await page.getByRole("button", { name: "새 로컬 터미널" }).click();
  await expect.poll(() => page.locator("[data-terminal] .xterm").count(), { timeout: 15_000 }).toBe(before + 1);
}

const statusText = () => page.locator("[data-status]").getAttribute("data-status");
const sizeText = () => page.locator("[data-terminal-size]").textContent({ timeout: 2000 }).catch(() => null);

describe("status bar", () => {
  it("with the settings page in front it keeps the running session's state and its size", async () => {
    await open();
    await newLocal();
    await expect.poll(statusText, { timeout: 15_000 }).toBe("연결됨");
    await expect.poll(sizeText).toMatch(/^\d+×\d+$/);
    const size = await sizeText();
    await page.getByRole("button", { name: "설정", exact: true }).click();
    await page.locator("#settings-appearance").waitFor();
    await bound.settle();
    expect(await statusText()).toBe("연결됨");
    expect(await sizeText()).toBe(size);
    await screenshotsBothThemes(page, "statusbar-settings", saveScreenshot);
  }, 60_000);

  it("the waiting requests follow the lightning icon as a count and ' 요청'", async () => {
    await open();
    await newLocal();
    const sid = await page.locator("[data-terminal]").first().getAttribute("data-terminal");
    const requests = page.locator("[data-status-requests]");
    expect(await requests.textContent()).toBe("");
    for (const n of [1, 2]) await h.host.call("agent_request", { sessionId: sid, capability: `tool.call:probe_${n}`, params: { n } });
    await expect.poll(() => requests.textContent()).toBe("2 요청");
    await page.locator("[data-approval]").first().getByRole("button", { name: "거부" }).click();
    await expect.poll(() => requests.textContent()).toBe("1 요청");
    await page.locator("[data-approval]").first().getByRole("button", { name: "거부" }).click();
    await expect.poll(() => requests.textContent()).toBe("");
  }, 60_000);

  it.skipIf(noSshd)("the active forwards' count opens the ports panel", async () => {
    // The page lists the sessions that run when it starts.
    const session = await sshSession(h.host, sshd!);
    await open();
    await page.locator(`[data-terminal="${session}"]`).waitFor({ state: "attached", timeout: 20_000 });
    const forwards = page.locator("[data-status-forwards]");
    expect(await forwards.count()).toBe(0);
    for (let i = 0; i < 2; i++) {
      // Held until the forward listens on it (with SO_REUSEADDR): no one else takes it.
      const hold = await holdPort();
      await h.host.call("create_forward", { sessionId: session, localPort: hold.port, remoteHost: "127.0.0.1", remotePort: 22, policy: "exact" });
      await hold.release();
    }
    await expect.poll(() => forwards.textContent()).toBe("2");
    await screenshotsBothThemes(page, "statusbar-forwards", saveScreenshot);
    await page.locator('button[aria-pressed][aria-label="세션"]').click();
    await forwards.click();
    await page.locator('[data-panel="ports"]').waitFor();
    expect(await page.locator('button[aria-pressed][aria-label="포트 포워딩"]').getAttribute("aria-pressed")).toBe("true");
  }, 90_000);
});

describe("notices", () => {
  it("cover neither the window buttons nor the newest tab's close button", async () => {
    await open();
    // Enough tabs that the newest one's × sits under where the notices are.
    const lastClose = () => page.locator("[data-tab]").last().getByRole("button", { name: "탭 닫기" });
    for (let i = 0; i < 10; i++) {
      await newLocal();
      const b = (await lastClose().boundingBox())!;
      if (b.x > 1200 - 16 - 384) break;
    }
    await page.getByRole("button", { name: "새 SSH 연결" }).click();
    const d = page.getByRole("dialog");
    await d.getByLabel("Host").fill("127.0.0.1");
    // Held and never listened on: the connection is refused.
    const closed = await holdPort();
    await d.getByLabel("Port").fill(String(closed.port));
    await d.getByLabel("Username").fill("nobody");
    await d.getByLabel("Password").fill("x");
    await d.getByRole("button", { name: "Connect" }).click();
    const notice = page.locator('[data-notice="error"]');
    await notice.waitFor({ timeout: 30_000 });
    await closed.release();
    const box = (await notice.boundingBox())!;
    // The column starts below the tab strip.
    const strip = (await page.locator('[data-region="tabs"]').boundingBox())!;
    expect(box.y).toBeGreaterThanOrEqual(strip.y + strip.height);
    const apart = (b: { x: number; y: number; width: number; height: number }) =>
      b.x + b.width <= box.x || box.x + box.width <= b.x || b.y + b.height <= box.y || box.y + box.height <= b.y;
    for (const covered of [
      page.locator('[data-region="windowControls"]'),
      lastClose(),
    ]) {
      expect(apart((await covered.boundingBox())!)).toBe(true);
    }
    await screenshotsBothThemes(page, "notice-error", saveScreenshot);
  }, 60_000);
});

describe("screenshots", () => {
  it("a capture a local session cannot take says why instead of doing nothing", async () => {
    await open();
    await newLocal();
    await page.locator('button[aria-pressed][aria-label="파일 탐색기"]').click();
    await page.getByRole("button", { name: "스크린샷" }).click();
    await page.getByRole("menuitem", { name: "전체 화면 캡처" }).click();
    // Without a display the capture fails; with one the local session refuses the upload.
    await expect.poll(() => page.locator('[data-notice="error"] [data-notice-text]').allTextContents(), { timeout: 15_000 }).toStrictEqual([
      expect.stringMatching(/./),
    ]);
  }, 60_000);
});

describe("work area", () => {
  it("in a small window the stored side panel widths give way to the tab contents", async () => {
    // The stored layout is there when the page starts: a first load that is then
    // reloaded could write its own record over it.
    bound = await h.open({
      viewport: { width: 800, height: 600 },
      localStorage: {
        "quorvel-workbench": JSON.stringify({ leftSidebarOpen: true, leftSidebarWidth: 400, rightSidebarOpen: true, rightSidebarWidth: 400 }),
      },
    });
    page = bound.page;
    await page.locator("[data-region=workbench]").waitFor();
    // The page draws the stored layout with its first frame.
    expect(await page.locator('[data-region="rightSidebar"]').count()).toBe(1);
    const width = async (region: string) => (await page.locator(`[data-region="${region}"]`).boundingBox())!.width;
    expect(await width("main")).toBeGreaterThanOrEqual(400);
    expect(await width("leftSidebar")).toBeLessThan(400);
    expect(await width("rightSidebar")).toBeLessThan(400);
    // The stored widths stay for a larger window.
    await page.setViewportSize({ width: 1600, height: 900 });
    await expect.poll(() => width("leftSidebar")).toBe(400);
    expect(await width("rightSidebar")).toBe(400);
    await screenshotsBothThemes(page, "work-area-800", saveScreenshot);
  }, 60_000);
});

describe("upload lines", () => {
  it("a second batch started within 3 s of the first keeps its lines for its own 3 s", async () => {
    await open();
    await newLocal();
    await page.locator('button[aria-pressed][aria-label="파일 탐색기"]').click();
    const local = mkdtempSync(join(tmpdir(), "quorvel-batches-"));
    for (const n of ["first.txt", "second.txt"]) writeFileSync(join(local, n), n);
    const lines = () => page.locator("[data-upload-line]").evaluateAll((els) => els.map((e) => e.getAttribute("data-upload-line") + " " + e.textContent));
    // A local session refuses uploads at once, so each batch ends as soon as it starts.
    await page.locator("[data-upload-input]").setInputFiles([join(local, "first.txt")]);
    await expect.poll(lines).toStrictEqual([expect.stringMatching(/^error ✗first\.txt — ./)]);
    const firstEnded = Date.now();
    await page.waitForTimeout(1500);
    await page.locator("[data-upload-input]").setInputFiles([join(local, "second.txt")]);
    await expect.poll(lines).toStrictEqual([expect.stringMatching(/^error ✗second\.txt — ./)]);
    // Past the first batch's 3 s, the second's line is still there.
    await page.waitForTimeout(Math.max(0, firstEnded + 3600 - Date.now()));
    expect(await lines()).toStrictEqual([expect.stringMatching(/^error ✗second\.txt — ./)]);
    await expect.poll(lines, { timeout: 5000 }).toStrictEqual([]);
  }, 60_000);
});
