// The terminal view in Chromium on a real local shell of the test host:
// copy, paste, search and Hangul input.
import { describe, expect, it } from "vitest";
import { lines, probe, run, screenshots, sent, useTerminalPages, waitForLine } from "./helpers";

const fx = useTerminalPages();
const terminalPage = (os?: string) => fx.open(os);

describe("terminal view input on a local shell", { timeout: 90_000 }, () => {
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
    await screenshots(p, "terminal-menu");
    await menu.getByRole("menuitem", { name: /붙여넣기/ }).click();
    await expect.poll(() => menu.count()).toBe(0);
    await p.page.keyboard.press("Enter");
    await waitForLine(p.page, "pasted-42");
    expect(p.calls.some((c) => c.cmd === "upload_data")).toBe(false);
  });

  it("keys typed while the clipboard is still being read follow the pasted text", async () => {
    const p = await terminalPage();
    // A clipboard that answers only when the test lets it.
    await p.page.evaluate(() => {
      const w = window as unknown as { answerPaste?: () => void };
      navigator.clipboard.readText = () => new Promise((done) => (w.answerPaste = () => done("echo held-$((6*7))")));
    });
    const box = (await p.page.locator(".xterm-screen").boundingBox())!;
    await p.page.mouse.click(box.x + 200, box.y + 100, { button: "right" });
    await p.page.getByRole("menu").getByRole("menuitem", { name: /붙여넣기/ }).click();
    await expect.poll(() => p.page.evaluate(() => typeof (window as unknown as { answerPaste?: () => void }).answerPaste)).toBe("function");
    await p.page.keyboard.press("Enter");
    await p.page.evaluate(() => (window as unknown as { answerPaste: () => void }).answerPaste());
    await waitForLine(p.page, "held-42");
    // The Enter went after the text, not before it.
    expect(new TextDecoder().decode(Uint8Array.from(sent(p)))).toMatch(/^(\x1b\[200~)?echo held-\$\(\(6\*7\)\)(\x1b\[201~)?\r$/);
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

  it("a key right after a Hangul composition follows the syllable, however late the page's timers run", async () => {
    const p = await terminalPage("linux");
    await p.page.keyboard.type("echo ");
    // A loaded machine hands input on before timers: here the page's 0 ms timers wait
    // until the test lets them run.
    await p.page.evaluate(() => {
      const w = window as unknown as { runTimers: () => void };
      const held: (() => void)[] = [];
      const setTimer = window.setTimeout;
      window.setTimeout = ((fn: TimerHandler, ms?: number, ...args: unknown[]) => {
        if (ms || typeof fn !== "function") return setTimer(fn, ms, ...args);
        held.push(() => fn(...args));
        return 0;
      }) as typeof window.setTimeout;
      w.runTimers = () => {
        window.setTimeout = setTimer;
        for (const run of held.splice(0)) run();
      };
    });
    const cdp = await p.context.newCDPSession(p.page);
    for (const text of ["ㅎ", "하", "한"]) {
      await cdp.send("Input.imeSetComposition", { text, selectionStart: text.length, selectionEnd: text.length });
    }
    await cdp.send("Input.insertText", { text: "한" });
    await p.page.keyboard.press("a");
    await p.page.evaluate(() => (window as unknown as { runTimers: () => void }).runTimers());
    await p.page.keyboard.press("Enter");
    await waitForLine(p.page, "한a");
    expect(new TextDecoder().decode(Uint8Array.from(sent(p)))).toBe("echo 한a\r");
  });

  // WebKit on macOS reports each intermediate form of a syllable as a text
  // input and then replaces it; only the last form may reach the shell.
  it.each([
    ["macos", "echo 한a\r"],
    ["linux", "echo ㅎa\r"],
  ])("with the OS %s, replaced intermediate forms send %j", async (os, expected) => {
    const p = await terminalPage(os);
    await p.page.keyboard.type("echo ");
    await p.page.locator(".xterm-helper-textarea").evaluate((ta) => {
      const input = (inputType: string, data: string) =>
        ta.dispatchEvent(new InputEvent("input", { inputType, data, bubbles: true, composed: true }));
      input("insertText", "ㅎ");
      input("insertReplacementText", "하");
      input("insertReplacementText", "한");
    });
    await p.page.keyboard.press("a");
    await p.page.keyboard.press("Enter");
    await expect.poll(() => new TextDecoder().decode(Uint8Array.from(sent(p)))).toBe(expected);
  });
});
