// With software WebGL the view draws through the WebGL renderer; when that
// context is lost it goes on with the DOM renderer, output still shown.
import { beforeAll, describe, expect, it } from "vitest";
import type { BoundPage } from "../support/browser";
import { usePageHarness } from "../support/page-harness";
import { viewFocused } from "./helpers";

const h = usePageHarness({ browser: { webgl: true } });
let p: BoundPage;

beforeAll(async () => {
  p = await h.open({ path: "/tests/pages/terminal.html" });
}, 60_000);

const rowsText = () => p.page.evaluate(() => document.querySelector(".xterm-rows")?.textContent ?? "");

describe("terminal renderer", { timeout: 60_000 }, () => {
  it("falls back to the DOM renderer when the WebGL context is lost", async () => {
    const canvases = p.page.locator(".xterm-screen canvas");
    await expect.poll(() => canvases.count(), { timeout: 10_000 }).toBeGreaterThan(0);
    // The WebGL renderer draws no DOM rows.
    expect(await rowsText()).toBe("");
    // The renderer loads after the fonts and two frames: wait until its canvas holds a context.
    const loseContext = () => p.page.evaluate(() => {
      for (const c of document.querySelectorAll<HTMLCanvasElement>(".xterm-screen canvas")) {
        const gl = c.getContext("webgl2");
        const ext = gl?.getExtension("WEBGL_lose_context");
        if (ext) {
          ext.loseContext();
          return true;
        }
      }
      return false;
    });
    await expect.poll(loseContext, { timeout: 10_000 }).toBe(true);
    await expect.poll(() => canvases.count(), { timeout: 10_000 }).toBe(0);
    await viewFocused(p.page);
    await p.page.keyboard.type("echo dom-$((9*9))");
    await p.page.keyboard.press("Enter");
    await expect.poll(rowsText, { timeout: 10_000 }).toContain("dom-81");
    expect(p.errors).toStrictEqual([]);
  });

  // The renderer in charge before the change draws with glyphs of the old options.
  it.each([
    ["font size", { terminalFontSize: 17 }],
    ["font family", { terminalFontFamily: "monospace" }],
  ])("draws through a new WebGL renderer after a %s change", async (_name, change) => {
    const q = await h.open({ path: "/tests/pages/terminal.html" });
    const canvases = () =>
      q.page.evaluate(() => [...document.querySelectorAll<HTMLCanvasElement>(".xterm-screen canvas")].map((c) => c.dataset.before === "1"));
    await expect.poll(async () => (await canvases()).length, { timeout: 10_000 }).toBeGreaterThan(0);
    // The WebGL renderer is in place once one of the canvases holds its context.
    const webgl = () =>
      q.page.evaluate(
        () => [...document.querySelectorAll<HTMLCanvasElement>(".xterm-screen canvas")].filter((c) => c.getContext("webgl2")).length,
      );
    await expect.poll(webgl, { timeout: 10_000 }).toBeGreaterThan(0);
    await q.page.evaluate(() => {
      const w = window as unknown as { __oldGl: WebGL2RenderingContext[] };
      w.__oldGl = [];
      for (const c of document.querySelectorAll<HTMLCanvasElement>(".xterm-screen canvas")) {
        c.dataset.before = "1";
        const gl = c.getContext("webgl2");
        if (gl) w.__oldGl.push(gl);
      }
    });
    await q.page.evaluate(
      (c) => (window as unknown as { __termTest: { store: { updateSettings(p: object): void } } }).__termTest.store.updateSettings(c),
      change,
    );
    await expect.poll(canvases, { timeout: 10_000 }).toSatisfy((cs: boolean[]) => cs.length > 0 && cs.every((before) => !before));
    // The renderer taken down let go of its context at once, not whenever its canvas is collected.
    const lost = await q.page.evaluate(() =>
      (window as unknown as { __oldGl: WebGL2RenderingContext[] }).__oldGl.map((gl) => gl.isContextLost()),
    );
    expect(lost.length).toBeGreaterThan(0);
    expect(lost.every((l) => l)).toBe(true);
    expect(await q.page.evaluate(() => document.querySelector(".xterm-rows")?.textContent ?? "")).toBe("");
    expect(q.errors).toStrictEqual([]);
  });
});
