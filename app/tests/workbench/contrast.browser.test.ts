// axe-core's colour-contrast rule over the screens a newcomer meets first, in both
// themes: the workbench with sessions and the selected row, the connection and
// port-forward dialogs, the settings page, the MCP panel and an approval card, and
// (over SSH) the success and error notices and transfer cards with the explorer's
// selected row.
import { existsSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { basename } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { saveScreenshot, type BoundPage } from "../support/browser";
import { usePageHarness } from "../support/page-harness";
import { Sshd, connectThroughDialog, sshdUnavailable, testAccountHome } from "../support/sshd";
import { openPanel, sshSession } from "../hub/helpers";

const axeSource: string = createRequire(import.meta.url)("axe-core").source;

const noSshd = sshdUnavailable();
let sshd: Sshd | undefined;
let HOME = ""; // the test account's
beforeAll(async () => {
  if (noSshd) return;
  HOME = testAccountHome();
  sshd = await Sshd.start();
}, 60_000);
const made: string[] = [];
// Registered before the harness: sshd stops after the host.
afterAll(() => {
  sshd?.stop();
  for (const f of made) rmSync(f, { force: true });
});

const h = usePageHarness({ closeSessions: true });
let bound: BoundPage;
let page: Page;

interface Finding {
  target: string;
  summary: string;
}

// The rule's findings on what the page shows now (within `within` when given).
async function findings(settle = 400, within?: string): Promise<Finding[]> {
  await page.waitForTimeout(settle);
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(axeSource);
  return page.evaluate(async (within) => {
    const axe = (window as unknown as { axe: { run(c: unknown, o: unknown): Promise<{ violations: { nodes: { target: string[]; failureSummary?: string }[] }[] }> } }).axe;
    // A sign alone ("✓", "✗", "✕") is text to read too, not a picture or too short to judge.
    const contrast = { options: { ignoreUnicode: false, ignoreLength: true } };
    const options = { runOnly: { type: "rule", values: ["color-contrast"] }, resultTypes: ["violations"], checks: { "color-contrast": contrast } };
    const r = await axe.run(within ? { include: [within] } : document, options);
    return r.violations.flatMap((v) => v.nodes.map((n) => ({ target: n.target.join(" "), summary: (n.failureSummary ?? "").replace(/\s+/g, " ") })));
  }, within);
}

// The screen `show` builds, in each theme as the settings store sets it (stored, then
// the page loaded again, so every view draws the theme it was started with). What
// goes by itself is looked at while it shows: `look(selector)` runs the rule at once,
// saves a screenshot and checks the element was still there once the rule had looked.
type Look = (selector: string) => Promise<void>;
async function bothThemes(name: string, show: (look: Look) => Promise<void> = async () => {}): Promise<Record<string, Finding[]>> {
  const out: Record<string, Finding[]> = {};
  for (const theme of ["dark", "light"] as const) {
    await page.evaluate((t) => {
      const stored = JSON.parse(localStorage.getItem("quorvel-settings") ?? "{}") as Record<string, unknown>;
      localStorage.setItem("quorvel-settings", JSON.stringify({ ...stored, theme: t }));
    }, theme);
    await page.reload();
    await page.locator("[data-region=workbench]").waitFor();
    await expect.poll(() => page.evaluate(() => document.documentElement.dataset.theme)).toBe(theme);
    out[theme] = [];
    await page.evaluate(axeSource);
    let looks = 0;
    await show(async (selector) => {
      await page.locator(selector).first().waitFor();
      out[theme].push(...(await findings(100, selector)));
      expect(await page.locator(selector).count(), `${selector} in ${theme}`).toBeGreaterThan(0);
      await saveScreenshot(page, `contrast-${name}-${++looks}-${theme}`);
    });
    out[theme].push(...(await findings()));
    await saveScreenshot(page, `contrast-${name}-${theme}`);
  }
  return out;
}

const none = { dark: [], light: [] };

async function newLocal() {
  const before = await page.locator("[data-terminal] .xterm").count();
  await page.getByRole("button", { name: "새 로컬 터미널" }).click();
  await expect.poll(() => page.locator("[data-terminal] .xterm").count(), { timeout: 15_000 }).toBe(before + 1);
}

// Each screen on a page of its own.
async function fresh() {
  bound = await h.open();
  page = bound.page;
  await page.locator("[data-region=workbench]").waitFor();
}

// A token's colour as the page computes it.
const tokenColour = (name: string) =>
  page.evaluate((n) => {
    const probe = document.createElement("span");
    probe.style.color = `var(${n})`;
    document.body.appendChild(probe);
    const c = getComputedStyle(probe).color;
    probe.remove();
    return c;
  }, name);
const colourOf = (selector: string) => page.locator(selector).first().evaluate((e) => getComputedStyle(e).color);

describe("colour pairs", () => {
  it("the notice sign, status bar and download button: --status-success, white and --brand-accent in the dark theme, where they read; --agent-allowed-text and --text-primary in the light one", async () => {
    await fresh();
    const want = {
      dark: { sign: "--status-success", bar: "rgb(255, 255, 255)", download: "--brand-accent" },
      light: { sign: "--agent-allowed-text", bar: "--text-primary", download: "--agent-allowed-text" },
    };
    for (const theme of ["dark", "light"] as const) {
      for (const { id } of (await h.host.request("list_sessions")).value as { id: string }[]) {
        await h.host.request("close_session", { sessionId: id });
      }
      await page.evaluate((t) => localStorage.setItem("quorvel-settings", JSON.stringify({ theme: t })), theme);
      await page.reload();
      await page.locator("[data-region=workbench]").waitFor();
      await expect.poll(() => page.evaluate(() => document.documentElement.dataset.theme)).toBe(theme);
      const resolve = (v: string) => (v.startsWith("--") ? tokenColour(v) : Promise.resolve(v));
      // No session in front: the status bar is in its disconnected state.
      expect(await colourOf('[data-region="statusBar"]'), theme).toBe(await resolve(want[theme].bar));
      // The layout saved by the pass before may bring back the explorer.
      const sessionsPanel = page.locator('button[aria-pressed][aria-label="세션"]');
      if ((await sessionsPanel.getAttribute("aria-pressed")) !== "true") await sessionsPanel.click();
      await newLocal();
      expect(await colourOf('[data-notice="success"] [data-notice-sign]'), theme).toBe(await resolve(want[theme].sign));
      await page.locator('button[aria-pressed][aria-label="파일 탐색기"]').click();
      expect(await colourOf("[data-download]"), theme).toBe(await resolve(want[theme].download));
      await saveScreenshot(page, `colour-pairs-${theme}`);
    }
  }, 60_000);
});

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

  it.skipIf(noSshd)("success and error notices and transfer cards, and the explorer's selected row", async () => {
    await fresh();
    const sid = await sshSession(h.host, sshd!);
    // A row for the explorer to select.
    const row = `${HOME}/contrast-row-${sid}.txt`;
    made.push(row);
    await h.host.call("upload_data", { sessionId: sid, data: [0x78], filename: basename(row), remoteDirPath: HOME });
    await expect.poll(() => existsSync(row), { timeout: 15_000 }).toBe(true);
    await page.reload();
    await page.locator(`[data-terminal="${sid}"] .xterm`).waitFor({ timeout: 30_000 });
    const connect = async (port: number) => {
      await openPanel(page, "세션");
      await connectThroughDialog(page, port);
    };
    const show = async (look: Look) => {
      // A success notice from a new session, whose explorer then shows the home folder.
      await connect(sshd!.port);
      await look('[data-notice="success"]');
      await openPanel(page, "파일 탐색기");
      await page.locator(`[data-entry="${row}"]`).click();
      await look('[data-panel="explorer"]');
      // An error notice: a closed port fails at once.
      await connect(1);
      await look('[data-notice="error"]');
      // One upload that lands and one into a folder that is not there.
      await h.host.call("upload_data", { sessionId: sid, data: Array.from(Buffer.from("x\n")), filename: "contrast.txt" });
      await look('[data-transfer="completed"]');
      await h.host.call("upload_data", { sessionId: sid, data: [1], filename: "x.txt", remoteDirPath: "/nonexistent-contrast" });
      await look('[data-transfer="failed"]');
    };
    expect(await bothThemes("notices-cards", show)).toStrictEqual(none);
  }, 120_000);

  it("the settings page", async () => {
    await fresh();
    const show = async () => {
      await page.getByRole("button", { name: "설정", exact: true }).click();
      await page.locator("#settings-appearance").waitFor();
    };
    expect(await bothThemes("settings", show)).toStrictEqual(none);
  }, 60_000);
});
