// The terminal view in Chromium on a real local shell of the test host:
// what reaches the screen, the session's size, OSC 7 and drops.
import { existsSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { DROP_REFUSED } from "../../src/terminal/quoting";
import { lines, probe, run, sent, useTerminalPages, waitForLine } from "./helpers";

const fx = useTerminalPages();
const terminalPage = (os?: string) => fx.open(os);

describe("terminal view output on a local shell", { timeout: 90_000 }, () => {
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

  it("the find bar shows the selected match's place among all matches, whatever query came before", async () => {
    const p = await terminalPage();
    await run(p, "seq -f 'line-%g' 1 30");
    await waitForLine(p.page, "line-30");
    await p.page.keyboard.press("Control+f");
    const input = p.page.getByPlaceholder("검색...");
    const label = p.page.locator(".qv-term-count");
    // line-2 and line-20 to line-29: eleven, the first selected first.
    await input.fill("line-2");
    await expect.poll(() => label.textContent()).toBe("1/11");
    for (let i = 0; i < 3; i++) await input.press("Enter");
    expect(await label.textContent()).toBe("4/11");
    await input.fill("line-25");
    await expect.poll(() => label.textContent()).toBe("1/1");
    // The search goes on from the selected line-25, which holds a line-2 match itself: the
    // 7th, not a count restarted at 1 or 2.
    await input.fill("line-2");
    await expect.poll(() => label.textContent()).toBe("7/11");
    await input.press("Shift+Enter");
    expect(await label.textContent()).toBe("6/11");
    await input.press("Enter");
    await input.press("Enter");
    expect(await label.textContent()).toBe("8/11");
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

  it("neither fits nor resizes while hidden, and catches up when shown", async () => {
    const p = await terminalPage();
    const setActive = (a: boolean) =>
      p.page.evaluate((v) => (window as unknown as { __termTest: { setActive(a: boolean): void } }).__termTest.setActive(v), a);
    await setActive(false);
    const resizesBefore = p.calls.filter((c) => c.cmd === "session_resize").length;
    await p.page.setViewportSize({ width: 560, height: 360 });
    await p.page.waitForTimeout(600);
    expect(p.calls.filter((c) => c.cmd === "session_resize").length).toBe(resizesBefore);
    await setActive(true);
    await expect.poll(() => p.calls.filter((c) => c.cmd === "session_resize").length).toBeGreaterThan(resizesBefore);
    const last = p.calls.filter((c) => c.cmd === "session_resize").at(-1)!.args;
    expect(last.cols).toBeLessThan(80);
    await run(p, "stty size");
    await waitForLine(p.page, `${last.rows} ${last.cols}`);
  });

  it("reports the directory of an OSC 7 sequence and does not print it", async () => {
    const p = await terminalPage();
    await run(p, "printf '\\e]7;file://h/tmp\\a'; printf '\\e]7;relative\\a'; echo osc-$((1+1))");
    await waitForLine(p.page, "osc-2");
    // The shell's own reports at each prompt name its home; the relative one is ignored.
    const cwds = (await probe(p.page)).cwds;
    expect(cwds).toContain("/tmp");
    expect(new Set(cwds.filter((c) => c !== "/tmp"))).toStrictEqual(new Set([fx.host.home]));
    // Only the echoed command line holds the sequence's text.
    expect((await lines(p.page)).filter((l) => l.includes("file://h")).length).toBe(1);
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
    // One paste, inside the shell's bracketed-paste markers.
    await expect
      .poll(() => new TextDecoder().decode(Uint8Array.from(sent(p))))
      .toContain("\x1b[200~'a b;$(touch x)' 'it'\\''s'\x1b[201~");
    await p.page.keyboard.press("Enter");
    await waitForLine(p.page, "<a b;$(touch x)>");
    await waitForLine(p.page, "<it's>");
    expect(existsSync(join(fx.host.home, "x"))).toBe(false);
    // A name with a control character is not typed; the view says why.
    const count = sent(p).length;
    await drop(["ok", "bad\u0003name"]);
    await expect.poll(() => p.page.getByRole("alert").textContent()).toBe(`${DROP_REFUSED}"bad\\u0003name"`);
    expect(sent(p).length).toBe(count);
    expect(p.calls.some((c) => c.cmd === "upload_data")).toBe(false);
  });

});
