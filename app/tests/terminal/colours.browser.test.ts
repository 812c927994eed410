// The terminal's 16 colours as the view draws them on a real local shell, in both
// themes: the light theme's read on its background, the dark theme's are the table's.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { contrastRatio } from "../support/contrast";
import { probe, run, screenshots, useTerminalPages, waitForLine } from "./helpers";

const fx = useTerminalPages();

// SGR 30-37 and their bright 90-97.
const CODES = [30, 31, 32, 33, 34, 35, 36, 37, 90, 91, 92, 93, 94, 95, 96, 97];
const DARK_TABLE = ["#0B1220", "#F07C7C", "#00C4B4", "#E6B34A", "#6FA8D6", "#C792EA", "#5CEAD9", "#D8E6F3"];

const hex = (rgb: string) =>
  "#" +
  rgb
    .match(/\d+/g)!
    .slice(0, 3)
    .map((n) => Number(n).toString(16).padStart(2, "0").toUpperCase())
    .join("");

// The DOM renderer takes over from the WebGL one when its context is lost: its rows
// carry the colours each cell is drawn in.
async function domRenderer(page: Page) {
  const lose = () =>
    page.evaluate(() => {
      for (const c of document.querySelectorAll<HTMLCanvasElement>(".xterm-screen canvas")) {
        const ext = c.getContext("webgl2")?.getExtension("WEBGL_lose_context");
        if (ext) {
          ext.loseContext();
          return true;
        }
      }
      return document.querySelector(".xterm-rows") !== null;
    });
  await expect.poll(lose, { timeout: 10_000 }).toBe(true);
  await expect.poll(() => page.locator(".xterm-screen canvas").count(), { timeout: 10_000 }).toBe(0);
}

// The colour each code's word is drawn in, and the background under it.
async function drawn(page: Page) {
  const seen = await page.evaluate((codes) => {
    const spans = [...document.querySelectorAll<HTMLElement>(".xterm-rows span")];
    const fg = codes.map((n) => {
      const s = spans.find((e) => e.textContent === `<${n}>`);
      return s ? getComputedStyle(s).color : null;
    });
    return { fg, bg: getComputedStyle(document.querySelector(".xterm-viewport")!).backgroundColor };
  }, CODES);
  return { bg: hex(seen.bg), fg: seen.fg.map((c) => (c === null ? null : hex(c))) };
}

describe("terminal colours", { timeout: 90_000 }, () => {
  it("each of the 16 reads at 4.5:1 or more on the light background; the dark theme draws the table's", async () => {
    const p = await fx.open();
    await domRenderer(p.page);
    // The words come only from the output: the echoed command spells none of them.
    await run(p, `for n in ${CODES.join(" ")}; do printf '\\033[%sm<%s>\\033[0m ' $n $n; done; echo; echo colours-$((1+1))`);
    await waitForLine(p.page, "colours-2");
    const store = (theme: string) =>
      p.page.evaluate((t) => (window as unknown as { __termTest: { store: { updateSettings(s: object): void } } }).__termTest.store.updateSettings({ theme: t }), theme);

    await store("dark");
    await expect.poll(async () => (await drawn(p.page)).bg).toBe("#09111B");
    expect((await drawn(p.page)).fg.slice(0, 8)).toStrictEqual(DARK_TABLE);

    await store("light");
    await expect.poll(async () => (await drawn(p.page)).bg).toBe("#FAFBFC");
    const light = await drawn(p.page);
    const table = CODES.map((code, i) => ({ code, colour: light.fg[i], ratio: Math.round(contrastRatio(light.fg[i]!, light.bg) * 100) / 100 }));
    expect(table.filter((r) => r.colour === null || r.ratio < 4.5)).toStrictEqual([]);
    // Sixteen colours, not fewer drawn the same.
    expect(new Set(table.map((r) => r.colour)).size).toBe(16);
    expect((await probe(p.page)).error).toBeUndefined();
    await screenshots(p, "terminal-colours");
  });
});
