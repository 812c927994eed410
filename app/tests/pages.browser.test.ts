// The built pages in Debian's Chromium, served with the content security
// policy the program sends: they must load, render the frame and reach the
// client without a single policy violation.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { bindingScript, builtPages, HANDLER } from "./support/browser";
import { usePageHarness } from "./support/page-harness";
import { ORIGIN, servePages } from "./support/pages";
import { screenshotDir } from "./support/paths";

// No back end: the pages' binding answers every command as unknown.
const h = usePageHarness({ host: false });

interface Loaded {
  page: Page;
  context: BrowserContext;
  violations: () => Promise<string[]>;
  errors: string[];
  calls: () => Promise<string[]>;
}

async function open(path: string, extra: Record<string, string> = {}): Promise<Loaded> {
  const context = await h.browser.newContext({ viewport: { width: 1200, height: 800 } });
  await servePages(context, builtPages(), extra);
  // The shell's binding script behind a port of its own: it records invocations, and
  // every command is unknown, as it would be to a back end without bodies (the binding's
  // own reports are taken, as the shell takes them).
  await context.addInitScript(
    ({ handler }) => {
      const w = window as unknown as Record<string, unknown>;
      const violations: string[] = [];
      const calls: string[] = [];
      w.__violations = violations;
      w.__calls = calls;
      document.addEventListener("securitypolicyviolation", (e) =>
        violations.push(`${e.violatedDirective} ${e.blockedURI}`),
      );
      const own = new Set(["plugin:event|listen", "plugin:event|unlisten", "plugin:event|consumed"]);
      const port = {
        postMessage(text: string): Promise<string> {
          const { cmd } = JSON.parse(text) as { cmd: string };
          if (own.has(cmd)) return Promise.resolve('{"ok":true,"value":null}');
          calls.push(cmd);
          return Promise.resolve(JSON.stringify({ ok: false, error: `Command ${cmd} not found` }));
        },
      };
      Object.defineProperty(w, "webkit", { value: Object.freeze({ messageHandlers: Object.freeze({ [handler]: port }) }) });
    },
    { handler: HANDLER },
  );
  await context.addInitScript({ content: bindingScript("main", "linux", "pages-test-nonce") });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  const response = await page.goto(ORIGIN + path);
  expect(response?.status()).toBe(200);
  return {
    page,
    context,
    errors,
    violations: () => page.evaluate(() => (window as unknown as { __violations: string[] }).__violations),
    calls: () => page.evaluate(() => (window as unknown as { __calls: string[] }).__calls),
  };
}

describe("built pages in Chromium", { timeout: 60_000 }, () => {
  it("main window page renders the frame under the policy and loads the client", async () => {
    const p = await open("/");
    await p.page.waitForSelector('[data-region="statusBar"]');
    const regions = await p.page.$$eval("[data-region]", (els) => els.map((e) => e.getAttribute("data-region")));
    expect(regions).toStrictEqual([
      "workbench", "titleBar", "menuBar", "palette", "windowControls", "activityBar",
      "leftSidebar", "leftResizer", "main", "tabs", "content", "rightToggle", "statusBar",
    ]);
    expect(await p.page.title()).toBe("Quorvel");
    const box = await p.page.locator('[data-region="titleBar"]').boundingBox();
    expect(box?.height).toBe(35);
    expect(await p.page.locator('[data-region="leftSidebar"]').evaluate((e) => e.getBoundingClientRect().width)).toBe(220);
    // Stylesheet applied: the body takes the canvas colour of the dark tokens.
    expect(await p.page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe("rgb(11, 18, 32)");
    // The title bar icon is the embedded PNG, loaded.
    expect(await p.page.locator('[data-region="titleBar"] img').evaluate((i: HTMLImageElement) => i.naturalWidth)).toBe(128);
    await expect.poll(p.calls).toContain("load_window_layout");
    mkdirSync(screenshotDir, { recursive: true });
    await p.page.screenshot({ path: join(screenshotDir, "main.png") });
    expect(await p.violations()).toStrictEqual([]);
    expect(p.errors).toStrictEqual([]);
    await p.context.close();
  });

  it("mini window page renders its frame under the policy", async () => {
    const p = await open("/src/mini-window.html");
    await p.page.waitForSelector('[data-region="miniWindow"]');
    expect(await p.page.title()).toBe("Quorvel - Mini Window");
    expect(await p.page.locator('[data-region="titleBar"]').evaluate((e) => e.getBoundingClientRect().height)).toBe(32);
    expect(await p.violations()).toStrictEqual([]);
    // Without a back end the pending tab cannot be fetched: that failure is logged, the
    // page stays loading, and nothing else goes wrong.
    await expect.poll(() => p.errors.length).toBeGreaterThan(0);
    expect(p.errors.filter((e) => !e.startsWith("pending 탭 데이터 가져오기 실패:"))).toStrictEqual([]);
    expect(await p.page.locator('[data-region="title"]').textContent()).toBe("로딩 중...");
    await p.context.close();
  });

  it("the same policy blocks an inline script, so a violation would be seen", async () => {
    const p = await open("/bad.html", { "/bad.html": "<!doctype html><script>window.ran = true</script><p>x</p>" });
    await expect.poll(p.violations).toStrictEqual(["script-src-elem inline"]);
    expect(await p.page.evaluate(() => (window as unknown as { ran?: boolean }).ran)).toBeUndefined();
    await p.context.close();
  });
});
