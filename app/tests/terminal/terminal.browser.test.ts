// The terminal view in Chromium on a real local shell of the test host.
import { existsSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchBrowser, openPage, saveScreenshot, type BoundPage } from "../support/browser";
import { TestHost } from "../support/testhost";
import type { TerminalSize } from "../../src/terminal/controller";
import { DROP_REFUSED } from "../../src/terminal/quoting";

let host: TestHost;
let browser: Browser;
const open: BoundPage[] = [];

beforeAll(async () => {
  [host, browser] = await Promise.all([TestHost.start(), launchBrowser()]);
}, 60_000);

afterAll(async () => {
  for (const p of open) await p.close().catch(() => {});
  await browser?.close();
  await host?.stop();
});

interface Probe {
  sessionId?: string;
  error?: string;
  cwds: string[];
  sizes: TerminalSize[];
  serialize: { current: (() => string | undefined) | null };
  store: { updateSettings(p: Record<string, unknown>): void };
}
const probe = (page: Page) => page.evaluate(() => (window as unknown as { __termTest: Probe }).__termTest);

// The screen and scrollback as plain lines, whatever renderer draws them.
async function lines(page: Page): Promise<string[]> {
  const text = await page.evaluate(() => (window as unknown as { __termTest: Probe }).__termTest.serialize.current?.() ?? "");
  // eslint-disable-next-line no-control-regex
  return text.replace(/\x1b\[[0-9;?]*[A-Za-z]/g, "").split(/\r?\n/).map((l) => l.trimEnd());
}

async function waitForLine(page: Page, want: string | RegExp, timeout = 10_000) {
  const match = (l: string) => (typeof want === "string" ? l === want : want.test(l));
  await expect.poll(async () => (await lines(page)).some(match), { timeout }).toBe(true);
}

// Bytes the page sent to its session, decoded.
function sent(p: BoundPage): number[] {
  return p.calls.filter((c) => c.cmd === "session_write").flatMap((c) => c.args.data as number[]);
}

async function terminalPage(os = "linux", viewport = { width: 1000, height: 640 }): Promise<BoundPage> {
  const p = await openPage(browser, host, { path: "/tests/pages/terminal.html", os, viewport });
  open.push(p);
  await expect.poll(async () => (await probe(p.page)).sessionId ?? (await probe(p.page)).error, { timeout: 15_000 }).toBeTruthy();
  expect((await probe(p.page)).error).toBeUndefined();
  // The first prompt may come before the view listens; ask for a fresh one.
  await expect.poll(async () => (await probe(p.page)).sizes.length, { timeout: 10_000 }).toBeGreaterThan(0);
  await p.page.keyboard.press("Enter");
  await waitForLine(p.page, /^\$ ?$/, 20_000);
  p.calls.length = 0;
  return p;
}

// The view in both themes, as the settings store switches them.
async function screenshots(p: BoundPage, name: string) {
  for (const theme of ["dark", "light"]) {
    await p.page.evaluate((t) => (window as unknown as { __termTest: Probe }).__termTest.store.updateSettings({ theme: t }), theme);
    await expect.poll(() => p.page.evaluate(() => document.documentElement.dataset.theme)).toBe(theme);
    await p.page.waitForTimeout(300);
    await saveScreenshot(p.page, `${name}-${theme}`);
  }
}

async function run(p: BoundPage, command: string) {
  await p.page.keyboard.type(command);
  await p.page.keyboard.press("Enter");
}

describe("terminal view on a local shell", { timeout: 60_000 }, () => {
  it("shows typed non-ASCII text and long multi-byte output intact", async () => {
    const p = await terminalPage();
    await run(p, "printf 'é\\n'");
    await waitForLine(p.page, "é");
    expect(new TextDecoder().decode(Uint8Array.from(sent(p)))).toContain("é");
    // 3000 three-byte characters: the PTY cuts them wherever it likes.
    await run(p, "printf '한%.0s' $(seq 1 3000); echo; echo done-$((2*3))");
    await waitForLine(p.page, "done-6");
    const all = (await lines(p.page)).join("");
    expect(all).not.toContain("\uFFFD");
    expect([...all.matchAll(/한/g)].length).toBe(3001); // the output and the echoed command
    expect(p.errors).toStrictEqual([]);
    expect(await p.violations()).toStrictEqual([]);
  });

  it("keeps the shell's size equal to the view's after the viewport changes", async () => {
    const p = await terminalPage();
    const before = (await probe(p.page)).sizes.at(-1);
    await p.page.setViewportSize({ width: 620, height: 380 });
    await expect.poll(async () => (await probe(p.page)).sizes.at(-1), { timeout: 5_000 }).not.toStrictEqual(before);
    await p.page.waitForTimeout(300);
    const size = (await probe(p.page)).sizes.at(-1)!;
    expect(size.cols).toBeLessThan(before!.cols);
    await run(p, "stty size");
    await waitForLine(p.page, `${size.rows} ${size.cols}`);
  });

  it("reports the directory of an OSC 7 sequence and does not print it", async () => {
    const p = await terminalPage();
    await run(p, "printf '\\e]7;file://h/tmp\\a'; printf '\\e]7;relative\\a'; echo osc-$((1+1))");
    await waitForLine(p.page, "osc-2");
    expect((await probe(p.page)).cwds).toStrictEqual(["/tmp"]);
    // Only the echoed command line holds the sequence's text.
    expect((await lines(p.page)).filter((l) => l.includes("file://h")).length).toBe(1);
  });

  it("copies a selection with Ctrl+C without interrupting, and interrupts without one", async () => {
    const p = await terminalPage();
    await run(p, "echo copy-me-$((5*5)); cat -v");
    await waitForLine(p.page, "copy-me-25");
    // Select the output line by double-clicking its word.
    const row = p.page.locator(".xterm-screen");
    const box = (await row.boundingBox())!;
    const all = await lines(p.page);
    const at = all.findIndex((l) => l === "copy-me-25");
    const rows = (await probe(p.page)).sizes.at(-1)!.rows;
    await p.page.mouse.dblclick(box.x + 20, box.y + ((at + 0.5) * box.height) / rows);
    await p.page.keyboard.press("Control+c");
    await expect.poll(() => p.page.evaluate(() => navigator.clipboard.readText())).toMatch(/copy-me-25/);
    await p.page.keyboard.press("Control+Shift+c"); // still a selection: copies again, sends nothing
    await run(p, "still-here");
    // cat -v is alive: the tty echoes the line and cat prints it again.
    await expect.poll(async () => (await lines(p.page)).filter((l) => l === "still-here").length).toBe(2);
    expect(sent(p)).not.toContain(0x03);
    // Without a selection Ctrl+Shift+C sends nothing and Ctrl+C interrupts cat.
    await p.page.mouse.click(box.x + 5, box.y + box.height - 5);
    await p.page.keyboard.press("Control+Shift+c");
    expect(sent(p)).not.toContain(0x03);
    await p.page.keyboard.press("Control+c");
    await expect.poll(() => sent(p)).toContain(0x03);
    await run(p, "echo after-$((4+4))");
    await waitForLine(p.page, "after-8");
  });

  it("pastes clipboard text from the context menu", async () => {
    const p = await terminalPage();
    await p.page.evaluate(() => navigator.clipboard.writeText("echo pasted-$((6*7))"));
    const box = (await p.page.locator(".xterm-screen").boundingBox())!;
    await p.page.mouse.click(box.x + 200, box.y + 100, { button: "right" });
    const menu = p.page.getByRole("menu");
    expect(await menu.getByRole("menuitem").allTextContents()).toStrictEqual([
      "복사 (Shift+드래그로 선택)Ctrl+C", "붙여넣기Ctrl+V", "모두 선택Ctrl+A", "검색Ctrl+F", "화면 지우기",
    ]);
    await menu.getByRole("menuitem", { name: /붙여넣기/ }).click();
    await expect.poll(() => menu.count()).toBe(0);
    await p.page.keyboard.press("Enter");
    await waitForLine(p.page, "pasted-42");
    expect(p.calls.some((c) => c.cmd === "upload_data")).toBe(false);
  });

  it("uploads pasted images one after the other and pastes nothing", async () => {
    const p = await terminalPage();
    await p.page.locator(".qv-term").evaluate((el) => {
      const dt = new DataTransfer();
      const png = Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
      dt.items.add(new File([png], "one.png", { type: "image/png" }));
      dt.items.add(new File([png, png], "two.png", { type: "image/png" }));
      el.querySelector("textarea")!.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    await expect.poll(() => p.log.filter((l) => l.endsWith("upload_data"))).toStrictEqual([
      "→upload_data", "←upload_data", "→upload_data", "←upload_data",
    ]);
    const uploads = p.calls.filter((c) => c.cmd === "upload_data");
    const names = uploads.map((c) => c.args.filename as string);
    expect(names[0]).toMatch(/^paste-\d+-0\.png$/);
    expect(names[1]).toBe(names[0].replace("-0.png", "-1.png"));
    expect(uploads.map((c) => (c.args.data as number[]).length)).toStrictEqual([8, 16]);
    expect(p.calls.some((c) => c.cmd === "session_write")).toBe(false);
  });

  it("finds a word with Ctrl+F and counts within the count", async () => {
    const p = await terminalPage();
    await run(p, "printf 'needle\\nNEEDLE x needle\\n'");
    await waitForLine(p.page, "NEEDLE x needle");
    const before = sent(p).length;
    await p.page.keyboard.press("Control+f");
    const input = p.page.getByPlaceholder("검색...");
    await expect.poll(() => input.evaluate((e) => e === document.activeElement)).toBe(true);
    const label = p.page.locator(".qv-term-count");
    expect(await label.textContent()).toBe("");
    await input.fill("needle");
    // three in the echoed command, three in the output
    await expect.poll(() => label.textContent()).toBe("1/6");
    await input.press("Enter");
    expect(await label.textContent()).toBe("2/6");
    await input.press("Shift+Enter");
    await input.press("Shift+Enter");
    expect(await label.textContent()).toBe("6/6");
    // A new query with fewer matches: the position wraps to 1, never 7/2.
    await input.fill("needle x");
    await expect.poll(() => label.textContent()).toBe("1/2");
    await input.fill("nothing-like-it");
    await expect.poll(() => label.textContent()).toBe("0/0");
    expect(await label.getAttribute("data-empty")).toBe("true");
    expect(sent(p).length).toBe(before); // neither Ctrl+F nor the typed query reached the shell
    await input.fill("needle");
    await expect.poll(() => label.textContent()).not.toBe("0/0");
    await screenshots(p, "terminal-search");
    await input.press("Escape");
    await expect.poll(() => input.count()).toBe(0);
  });

  it("types a dropped file's name as one quoted word and refuses control characters", async () => {
    const p = await terminalPage();
    const drop = (names: string[]) =>
      p.page.locator(".qv-term").evaluate((el, ns) => {
        const dt = new DataTransfer();
        for (const n of ns) dt.items.add(new File(["x"], n));
        el.dispatchEvent(new DragEvent("dragenter", { dataTransfer: dt, bubbles: true, cancelable: true }));
        el.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
      }, names);
    await p.page.keyboard.type("printf '<%s>\\n' ");
    await drop(["a b;$(touch x)", "it's"]);
    await p.page.keyboard.press("Enter");
    await waitForLine(p.page, "<a b;$(touch x)>");
    await waitForLine(p.page, "<it's>");
    expect(existsSync(join(host.home, "x"))).toBe(false);
    // A name with a control character is not typed; the view says why.
    const count = sent(p).length;
    await drop(["ok", "bad\u0003name"]);
    await expect.poll(() => p.page.getByRole("alert").textContent()).toBe(`${DROP_REFUSED}"bad\\u0003name"`);
    expect(sent(p).length).toBe(count);
    expect(p.calls.some((c) => c.cmd === "upload_data")).toBe(false);
  });

  it.each(["macos", "linux"])("sends a Hangul composition once, then the next key (%s)", async (os) => {
    const p = await terminalPage(os);
    await p.page.keyboard.type("echo ");
    const cdp = await p.context.newCDPSession(p.page);
    for (const text of ["ㅎ", "하", "한"]) {
      await cdp.send("Input.imeSetComposition", { text, selectionStart: text.length, selectionEnd: text.length });
    }
    await cdp.send("Input.insertText", { text: "한" });
    await p.page.keyboard.press("a");
    await p.page.keyboard.press("Enter");
    await waitForLine(p.page, "한a");
    const typed = new TextDecoder().decode(Uint8Array.from(sent(p)));
    expect(typed).toBe("echo 한a\r");
  });
});
