// The terminal's 16 colours as the view draws them on a real local shell, in both
// themes: each reads as text on the background, and the default text reads on each as a
// background; a colour that reads is drawn as the theme's table has it.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { terminalTheme } from "../../src/terminal/themes";
import { contrastRatio } from "../support/contrast";
import { screenshotDir } from "../support/paths";
import { probe, run, screenshots, useTerminalPages, waitForLine } from "./helpers";

const fx = useTerminalPages();

// SGR 30-37 and their bright 90-97 as text, 40-47 and 100-107 as backgrounds.
const CODES = [30, 31, 32, 33, 34, 35, 36, 37, 90, 91, 92, 93, 94, 95, 96, 97];
const BACKGROUNDS = CODES.map((c) => c + 10);
const LIGHT = terminalTheme("light");
const NAMES = ["black", "red", "green", "yellow", "blue", "magenta", "cyan", "white"] as const;
const LIGHT_TABLE = [...NAMES.map((n) => LIGHT[n]!), ...NAMES.map((n) => LIGHT[`bright${n[0].toUpperCase()}${n.slice(1)}` as keyof typeof LIGHT] as string)];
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

// The colour each code's word is drawn in and the colour under it (the terminal's
// background where the cell has none of its own).
async function drawn(page: Page) {
  const seen = await page.evaluate((codes) => {
    const spans = [...document.querySelectorAll<HTMLElement>(".xterm-rows span")];
    const bg = getComputedStyle(document.querySelector(".xterm-viewport")!).backgroundColor;
    return codes.map((n) => {
      const s = spans.find((e) => e.textContent === `<${n}>`);
      if (!s) return null;
      const under = getComputedStyle(s).backgroundColor;
      return { fg: getComputedStyle(s).color, bg: under === "rgba(0, 0, 0, 0)" ? bg : under };
    });
  }, [...CODES, ...BACKGROUNDS]);
  const cells = seen.map((c) => (c === null ? null : { fg: hex(c.fg), bg: hex(c.bg) }));
  return { text: cells.slice(0, CODES.length), backgrounds: cells.slice(CODES.length) };
}

interface Row {
  code: number;
  use: "text" | "background";
  colour: string;
  drawnOn: string;
  ratio: number;
}

// Each cell as a row: the code's colour, what it is drawn with, their contrast.
function table(cells: ({ fg: string; bg: string } | null)[], codes: number[], use: Row["use"]): Row[] {
  return codes.map((code, i) => {
    const c = cells[i];
    if (!c) return { code, use, colour: "missing", drawnOn: "missing", ratio: 0 };
    const [colour, drawnOn] = use === "text" ? [c.fg, c.bg] : [c.bg, c.fg];
    return { code, use, colour, drawnOn, ratio: contrastRatio(c.fg, c.bg) };
  });
}

// Kept beside the screenshots, for the eye.
function saveTable(name: string, rows: Row[]) {
  mkdirSync(screenshotDir, { recursive: true });
  const text = ["| SGR | use | colour | drawn with | ratio |", "| --- | --- | --- | --- | --- |", ...rows.map((r) => `| ${r.code} | ${r.use} | ${r.colour} | ${r.drawnOn} | ${r.ratio.toFixed(2)} |`)];
  writeFileSync(join(screenshotDir, `${name}.md`), text.join("\n") + "\n");
}

describe("terminal colours", { timeout: 90_000 }, () => {
  it("each of the 16 reads at 4.5:1 or more as text and under the default text, in both themes", async () => {
    const p = await fx.open();
    await domRenderer(p.page);
    // The words come only from the output: the echoed command spells none of them.
    // Eight to a line, so no word is cut by the line's end.
    const groups = [...CODES, ...BACKGROUNDS].reduce<number[][]>((g, n, i) => (i % 8 ? g[g.length - 1].push(n) : g.push([n]), g), []);
    const words = groups.map((g) => `'${g.join(" ")}'`).join(" ");
    await run(p, `for g in ${words}; do for n in $g; do printf '\\033[%sm<%s>\\033[0m ' $n $n; done; echo; done; echo colours-$((1+1))`);
    await waitForLine(p.page, "colours-2");
    const store = (theme: string) =>
      p.page.evaluate((t) => (window as unknown as { __termTest: { store: { updateSettings(s: object): void } } }).__termTest.store.updateSettings({ theme: t }), theme);

    await store("dark");
    await expect.poll(async () => (await drawn(p.page)).text[0]?.bg).toBe("#09111B");
    const dark = await drawn(p.page);
    const darkRows = [...table(dark.text, CODES, "text"), ...table(dark.backgrounds, BACKGROUNDS, "background")];
    saveTable("terminal-colours-dark", darkRows);
    expect(darkRows.filter((r) => r.ratio < 4.5)).toStrictEqual([]);
    // The table's colours are drawn as they are where they read (black #0B1220 does not,
    // 1.01:1), and every bar is its table colour.
    const reads = (c: string) => contrastRatio(c, "#09111B") >= 4.5;
    expect(dark.text.slice(0, 8).map((c, i) => c?.fg === DARK_TABLE[i])).toStrictEqual(DARK_TABLE.map(reads));
    expect(dark.backgrounds.slice(0, 8).map((c) => c?.bg)).toStrictEqual(DARK_TABLE);

    await store("light");
    await expect.poll(async () => (await drawn(p.page)).text[0]?.bg).toBe("#FAFBFC");
    const light = await drawn(p.page);
    const rows = [...table(light.text, CODES, "text"), ...table(light.backgrounds, BACKGROUNDS, "background")];
    saveTable("terminal-colours-light", rows);
    expect(rows.filter((r) => r.ratio < 4.5)).toStrictEqual([]);
    // One table for both uses: text in the theme's colours as they are, each background
    // in the same colour as its text, sixteen colours and not fewer drawn the same.
    expect(light.text.map((c) => c?.fg)).toStrictEqual(LIGHT_TABLE);
    expect(light.backgrounds.map((c) => c?.bg)).toStrictEqual(LIGHT_TABLE);
    expect(new Set(LIGHT_TABLE).size).toBe(16);
    // The default text moved only where it did not read: on white (47) and bright white
    // (107) it was 3.10:1 and 2.56:1.
    const onWhite = [light.backgrounds[7]!, light.backgrounds[15]!];
    expect(onWhite.map((c) => Math.round(contrastRatio(LIGHT.foreground!, c.bg) * 100) / 100)).toStrictEqual([3.1, 2.56]);
    expect(onWhite.map((c) => c.fg === LIGHT.foreground!.toUpperCase())).toStrictEqual([false, false]);
    expect((await probe(p.page)).error).toBeUndefined();
    await screenshots(p, "terminal-colours");
  });
});
