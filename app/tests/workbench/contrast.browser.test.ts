// axe-core's colour-contrast rule over the screens a newcomer meets first, in both
// themes: the workbench with sessions and the selected row, the connection and
// port-forward dialogs, the settings page, the MCP panel and an approval card.
import { createRequire } from "node:module";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { saveScreenshot, type BoundPage } from "../support/browser";
import { usePageHarness } from "../support/page-harness";
import { openPanel } from "../hub/helpers";

const axeSource: string = createRequire(import.meta.url)("axe-core").source;

const h = usePageHarness({ closeSessions: true });
let bound: BoundPage;
let page: Page;

interface Finding {
  target: string;
  summary: string;
}

// The rule's findings on what the page shows now.
async function findings(): Promise<Finding[]> {
  await page.waitForTimeout(400);
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run(c: unknown, o: unknown): Promise<{ violations: { nodes: { target: string[]; failureSummary?: string }[] }[] }> } }).axe;
    const r = await axe.run(document, { runOnly: { type: "rule", values: ["color-contrast"] }, resultTypes: ["violations"] });
    return r.violations.flatMap((v) => v.nodes.map((n) => ({ target: n.target.join(" "), summary: (n.failureSummary ?? "").replace(/\s+/g, " ") })));
  });
}

// The screen `show` builds, in each theme as the settings store sets it (stored, then
// the page loaded again, so every view draws the theme it was started with).
async function bothThemes(name: string, show: () => Promise<void> = async () => {}): Promise<Record<string, Finding[]>> {
  const out: Record<string, Finding[]> = {};
  for (const theme of ["dark", "light"] as const) {
    await page.evaluate((t) => {
      const stored = JSON.parse(localStorage.getItem("quorvel-settings") ?? "{}") as Record<string, unknown>;
      localStorage.setItem("quorvel-settings", JSON.stringify({ ...stored, theme: t }));
    }, theme);
    await page.reload();
    await page.locator("[data-region=workbench]").waitFor();
    await expect.poll(() => page.evaluate(() => document.documentElement.dataset.theme)).toBe(theme);
    await show();
    out[theme] = await findings();
    await saveScreenshot(page, `contrast-${name}-${theme}`);
  }
  return out;
}

const none = { dark: [], light: [] };

async function newLocal() {
  const before = await page.locator("[data-tab]").count();
  await page.getByRole("button", { name: "새 로컬 터미널" }).click();
  await expect.poll(() => page.locator("[data-terminal] .xterm").count(), { timeout: 15_000 }).toBe(before + 1);
}

// Each screen on a page of its own.
async function fresh() {
  bound = await h.open();
  page = bound.page;
  await page.locator("[data-region=workbench]").waitFor();
}

describe("colour contrast", () => {
  it("the empty workbench", async () => {
    await fresh();
    expect(await bothThemes("empty")).toStrictEqual(none);
  }, 60_000);

  it("the workbench with sessions and the selected session", async () => {
    await fresh();
    await newLocal();
    await newLocal();
    const show = async () => {
      await page.locator("[data-session]").first().click();
    };
    expect(await bothThemes("sessions", show)).toStrictEqual(none);
  }, 60_000);

  it("the connection dialog", async () => {
    await fresh();
    const show = async () => {
      await page.getByRole("button", { name: "새 SSH 연결" }).click();
      await page.getByRole("dialog").waitFor();
    };
    expect(await bothThemes("connect-dialog", show)).toStrictEqual(none);
  }, 60_000);

  it("the port-forward dialog", async () => {
    await fresh();
    await newLocal();
    const show = async () => {
      await openPanel(page, "포트 포워딩");
      await page.locator('[data-panel="ports"]').getByRole("button", { name: "포트 포워드" }).click();
      await page.getByRole("dialog").waitFor();
    };
    expect(await bothThemes("forward-dialog", show)).toStrictEqual(none);
  }, 60_000);

  it("the MCP panel and an approval card", async () => {
    await fresh();
    await newLocal();
    const sid = await page.locator("[data-terminal]").first().getAttribute("data-terminal");
    const show = async () => {
      await openPanel(page, "MCP");
      // A new page starts with no cards: each load gets a request of its own.
      await h.host.call("agent_request", { sessionId: sid, capability: "tool.call:probe", params: { path: "/tmp/x" } });
      await page.locator("[data-approval]").waitFor();
    };
    expect(await bothThemes("mcp-approval", show)).toStrictEqual(none);
  }, 60_000);

  it("the settings page", async () => {
    await fresh();
    const show = async () => {
      await page.getByRole("button", { name: "설정", exact: true }).click();
      await page.locator("#settings-appearance").waitFor();
    };
    expect(await bothThemes("settings", show)).toStrictEqual(none);
  }, 60_000);
});
