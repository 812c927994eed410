// Shared set-up of the terminal view's browser tests: one test host and one
// browser per file, a fresh page with a local shell per test.
import type { Page } from "playwright-core";
import { expect } from "vitest";
import { saveScreenshot, type BoundPage } from "../support/browser";
import { usePageHarness, type PageHarness } from "../support/page-harness";
import type { TerminalSize } from "../../src/terminal/controller";

export interface Probe {
  sessionId?: string;
  error?: string;
  cwds: string[];
  sizes: TerminalSize[];
  serialize: { current: (() => string | undefined) | null };
  store: { updateSettings(p: Record<string, unknown>): void };
}
export const probe = (page: Page) => page.evaluate(() => (window as unknown as { __termTest: Probe }).__termTest);

// The screen and scrollback as plain lines, whatever renderer draws them.
export async function lines(page: Page): Promise<string[]> {
  const text = await page.evaluate(() => (window as unknown as { __termTest: Probe }).__termTest.serialize.current?.() ?? "");
  // eslint-disable-next-line no-control-regex
  return text.replace(/\x1b\[[0-9;?]*[A-Za-z]/g, "").split(/\r?\n/).map((l) => l.trimEnd());
}

export async function waitForLine(page: Page, want: string | RegExp, timeout = 10_000) {
  const match = (l: string) => (typeof want === "string" ? l === want : want.test(l));
  await expect.poll(async () => (await lines(page)).some(match), { timeout }).toBe(true);
}

// Until the keyboard focus is in the view's emulator (it takes it once its first fit is done).
export async function viewFocused(page: Page) {
  const focused = () => page.evaluate(() => document.activeElement?.closest("[data-terminal-session]")?.getAttribute("data-terminal-session") ?? null);
  await expect.poll(async () => (await focused()) === (await probe(page)).sessionId).toBe(true);
}

// Bytes the page sent to its session.
export function sent(p: BoundPage): number[] {
  return p.calls.filter((c) => c.cmd === "session_write").flatMap((c) => c.args.data as number[]);
}

export async function run(p: BoundPage, command: string) {
  await p.page.keyboard.type(command);
  await p.page.keyboard.press("Enter");
}

// The view in both themes, as the settings store switches them.
export async function screenshots(p: BoundPage, name: string) {
  for (const theme of ["dark", "light"]) {
    await p.page.evaluate((t) => (window as unknown as { __termTest: Probe }).__termTest.store.updateSettings({ theme: t }), theme);
    await expect.poll(() => p.page.evaluate(() => document.documentElement.dataset.theme)).toBe(theme);
    await p.page.waitForTimeout(300);
    await saveScreenshot(p.page, `${name}-${theme}`);
  }
}

// The file's test host and browser; `open` gives the test page.
export function useTerminalPages() {
  const h = usePageHarness();
  return {
    get host() {
      return h.host;
    },
    open: (os?: string) => openTerminal(h, os),
  };
}

// The test page with a fresh local shell that has answered once.
async function openTerminal(h: PageHarness, os = "linux"): Promise<BoundPage> {
  const p = await h.open({ path: "/tests/pages/terminal.html", os, viewport: { width: 1000, height: 640 } });
  await expect.poll(async () => (await probe(p.page)).sessionId ?? (await probe(p.page)).error, { timeout: 15_000 }).toBeTruthy();
  expect((await probe(p.page)).error).toBeUndefined();
  await expect.poll(async () => (await probe(p.page)).sizes.length, { timeout: 10_000 }).toBeGreaterThan(0);
  // The shell has started: its first prompt is on the screen (whatever it looks like).
  await expect.poll(async () => (await lines(p.page)).some((l) => l.trim() !== ""), { timeout: 30_000 }).toBe(true);
  // Keys go where the page's focus is: into the view only once it has taken it.
  await viewFocused(p.page);
  await run(p, "echo ready-$((1+1))");
  await waitForLine(p.page, "ready-2").catch(async (e) => {
    throw new Error(`shell did not answer: ${JSON.stringify(await lines(p.page))}`, { cause: e });
  });
  p.calls.length = 0;
  p.log.length = 0;
  return p;
}
