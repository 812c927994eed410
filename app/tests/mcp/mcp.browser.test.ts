// The MCP panel in Chromium against the real back end: external servers
// through the dialog, the relay switch with an SDK agent, and relay access of
// an SSH session.
import { existsSync } from "node:fs";
import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { saveScreenshot, type BoundPage } from "../support/browser";
import { usePageHarness } from "../support/page-harness";
import { Sshd, sshdUnavailable } from "../support/sshd";
import { accepts } from "../hub/net";
import { Agent, EVERYTHING, everythingConfig, openPanel, screenshotsBothThemes, sshSession, tokenOf } from "../hub/helpers";

let bound: BoundPage | undefined;
let sshd: Sshd | undefined;

const h = usePageHarness({
  // A sign-in page that cannot be opened: the Google row's failure is known.
  host: { args: ["--relay-port=0", "--url-opener=/bin/false"] },
  closeSessions: true,
  afterEach: async () => {
    await h.host.request("mcp_stop_relay");
    for (const s of (await h.host.call<{ config: { id: string; transport: { type: string } } }[]>("mcp_list_servers")) ?? [])
      if (s.config.transport.type !== "builtin") await h.host.request("mcp_unregister_server", { serverId: s.config.id });
  },
  startTimeout: 180_000,
});

// Registered after the harness, so sshd stops before the host does, as before.
beforeAll(async () => {
  if (!sshdUnavailable()) sshd = await Sshd.start();
}, 180_000);
afterAll(() => sshd?.stop());

async function open(): Promise<Page> {
  bound = await h.open();
  await openPanel(bound.page, "MCP");
  await bound.page.locator('[data-panel="mcp"]').waitFor();
  return bound.page;
}

const dialog = (page: Page) => page.getByRole("dialog");
const listed = async () =>
  (await h.host.call<{ config: Record<string, unknown>; status: unknown }[]>("mcp_list_servers")).filter(
    (s) => (s.config.transport as { type: string }).type !== "builtin",
  );

describe("external servers", () => {
  it("the dialog registers server-everything; start shows its tools, stop and delete empty the list", async () => {
    const page = await open();
    expect(await page.getByText("없음 — + 버튼으로 추가").isVisible()).toBe(true);
    await page.getByRole("button", { name: "외부 MCP 서버 추가" }).click();
    expect(await dialog(page).getByRole("heading").textContent()).toBe("MCP 서버 추가");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("placeholder"))).toBe("예: Gmail MCP, Slack MCP");
    await dialog(page).getByPlaceholder("예: Gmail MCP, Slack MCP").fill("  Everything  ");
    await dialog(page).getByPlaceholder("예: npx, uv, node").fill("node");
    await dialog(page).getByLabel("인자 (스페이스 구분)").fill(`   ${EVERYTHING}    stdio  `);
    await dialog(page).locator('button[type="submit"]').click();
    await dialog(page).waitFor({ state: "detached" });
    await expect.poll(async () => (await listed()).length).toBe(1);
    const [stored] = await listed();
    expect(stored.config.name).toBe("Everything");
    expect(stored.config.args).toStrictEqual([EVERYTHING, "stdio"]);
    expect(stored.config.transport).toStrictEqual({ type: "stdio" });
    const row = page.locator(`[data-server="${String(stored.config.id)}"]`);
    expect(await row.locator("code").textContent()).toBe(`node ${EVERYTHING} stdio`);
    await screenshotsBothThemes(page, "mcp-panel", saveScreenshot);

    await row.getByRole("button", { name: "시작" }).click();
    await row.getByRole("button", { name: "중지" }).waitFor({ timeout: 30_000 });
    const tools = (await h.host.call<{ serverId: string }[]>("mcp_list_tools")).filter((t) => t.serverId === stored.config.id);
    expect(tools.length).toBeGreaterThan(0);
    await expect.poll(() => row.locator("[data-tool-count]").textContent()).toBe(`${tools.length} 도구`);
    await screenshotsBothThemes(page, "mcp-panel-running", saveScreenshot);

    await row.getByRole("button", { name: "중지" }).click();
    await row.getByRole("button", { name: "시작" }).waitFor();
    expect(await row.locator("[data-tool-count]").count()).toBe(0);
    await row.getByRole("button", { name: "삭제" }).click();
    await page.getByText("없음 — + 버튼으로 추가").waitFor();
    expect(await listed()).toStrictEqual([]);
    expect(await bound!.violations()).toStrictEqual([]);
  }, 150_000);

  it("editing fills the fields; an HTTP server keeps its transport and address", async () => {
    await h.host.call("mcp_register_server", {
      config: { ...everythingConfig("stdio-one", "Stdio one"), env: { ALPHA: "1", BETA: "two" }, autoStart: true },
    });
    const http = { id: "remote-one", name: "Remote", transport: { type: "http", url: "http://127.0.0.1:9/mcp" }, autoStart: false };
    await h.host.call("mcp_register_server", { config: http });
    const page = await open();
    await page.locator('[data-server="stdio-one"]').getByRole("button", { name: "편집" }).click();
    expect(await dialog(page).getByRole("heading").textContent()).toBe("MCP 서버 편집");
    expect(await dialog(page).getByPlaceholder("예: Gmail MCP, Slack MCP").inputValue()).toBe("Stdio one");
    expect(await dialog(page).getByPlaceholder("예: npx, uv, node").inputValue()).toBe("node");
    expect(await dialog(page).getByLabel("인자 (스페이스 구분)").inputValue()).toBe(`${EVERYTHING} stdio`);
    expect(await dialog(page).getByLabel("KEY").evaluateAll((els) => els.map((e) => (e as HTMLInputElement).value))).toStrictEqual(["ALPHA", "BETA"]);
    // Environment values are secrets: hidden until revealed.
    expect(await dialog(page).getByLabel("VALUE").evaluateAll((els) => els.map((e) => (e as HTMLInputElement).type))).toStrictEqual(["password", "password"]);
    expect(await dialog(page).getByRole("switch", { name: "앱 시작 시 자동 실행" }).getAttribute("aria-checked")).toBe("true");
    await dialog(page).getByRole("button", { name: "취소" }).click();

    await page.getByRole("button", { name: "외부 MCP 서버 추가" }).click();
    expect(await dialog(page).getByPlaceholder("예: npx, uv, node").inputValue()).toBe("");
    expect(await dialog(page).getByText("환경변수 없음").isVisible()).toBe(true);
    await dialog(page).getByRole("button", { name: "취소" }).click();

    const remote = page.locator('[data-server="remote-one"]');
    await remote.getByRole("button", { name: "편집" }).click();
    expect(await dialog(page).getByLabel("URL").inputValue()).toBe("http://127.0.0.1:9/mcp");
    await dialog(page).getByPlaceholder("예: Gmail MCP, Slack MCP").fill("Remote renamed");
    await dialog(page).getByRole("button", { name: "저장" }).click();
    await expect.poll(() => remote.locator("[data-server-name]").textContent()).toBe("Remote renamed");
    const saved = (await listed()).find((s) => s.config.id === "remote-one")!;
    expect(saved.config).toMatchObject({ ...http, name: "Remote renamed" });
  }, 180_000);

  it("a server whose command does not exist shows its error line", async () => {
    await h.host.call("mcp_register_server", {
      config: { id: "missing", name: "Missing", transport: { type: "stdio" }, command: "/nonexistent/quorvel-mcp", args: [] },
    });
    const page = await open();
    const row = page.locator('[data-server="missing"]');
    await row.getByRole("button", { name: "시작" }).click();
    const line = row.locator("[data-server-error]");
    await line.waitFor({ timeout: 15_000 });
    // The same failure as the command itself reports.
    const again = await h.host.request("mcp_start_server", { serverId: "missing" });
    expect(again.ok).toBe(false);
    expect(again.error).toContain("/nonexistent/quorvel-mcp");
    expect(await line.textContent()).toBe(again.error);
    expect(await row.getByRole("button", { name: "시작" }).count()).toBe(1);
  }, 60_000);
});

describe("relay", () => {
  it("the switch starts the relay, an agent with a session token lists the tools, and switching off stops it", async () => {
    await h.host.call("mcp_register_server", { config: everythingConfig("everything") });
    await h.host.call("mcp_start_server", { serverId: "everything" });
    const page = await open();
    const toggle = page.getByRole("switch", { name: "MCP 릴레이 토글" });
    expect(await toggle.getAttribute("aria-checked")).toBe("false");
    expect(await page.locator("[data-relay-port]").count()).toBe(0);
    expect(await page.getByText("세션에 포워딩 추가").count()).toBe(0);
    await toggle.click();
    await expect.poll(() => toggle.getAttribute("aria-checked")).toBe("true");
    const status = await h.host.call<{ running: boolean; port: number }>("mcp_relay_status");
    expect(status.running).toBe(true);
    expect(await page.locator("[data-relay-port]").textContent()).toBe(`포트: ${status.port}`);

    // A shell opened while the relay runs gets a token.
    const local = await h.host.call<string>("create_local_session", { request: { cols: 80, rows: 24 } });
    const agent = new Agent(status.port, await tokenOf(h.host, local, "relay-token"));
    try {
      expect(await agent.connected()).toMatchObject({ op: "connected" });
      const answer = await agent.send("list")();
      expect(answer.ok).toBe(true);
      expect(answer.tools).toContain("echo");
    } finally {
      agent.close();
    }

    await toggle.click();
    await expect.poll(() => toggle.getAttribute("aria-checked")).toBe("false");
    expect((await h.host.call<{ running: boolean }>("mcp_relay_status")).running).toBe(false);
    expect(await page.locator("[data-relay-port]").count()).toBe(0);
  }, 180_000);

  it.skipIf(sshdUnavailable() !== undefined)("gives an SSH session relay access, shows its remote port and tears it down", async () => {
    await h.host.call("mcp_start_relay");
    const id = await sshSession(h.host, sshd!);
    const page = await open();
    const add = page.getByRole("button", { name: "세션에 포워딩 추가" });
    await expect.poll(() => add.isEnabled()).toBe(true);
    await add.click();
    await page.getByRole("menu").getByRole("menuitem").first().click();
    const row = page.locator(`[data-forwarded="${id}"]`);
    await row.waitFor({ timeout: 20_000 });
    const text = await row.textContent();
    const port = Number(/포트 (\d+)/.exec(text ?? "")?.[1]);
    expect(port).toBeGreaterThan(0);
    // The only running session has access now: nothing is left to offer.
    expect(await add.isDisabled()).toBe(true);
    expect(await accepts(port)).toBe(true);
    await screenshotsBothThemes(page, "mcp-panel-relay", saveScreenshot);

    await row.getByRole("button", { name: "포워딩 해제" }).click();
    await row.waitFor({ state: "detached" });
    expect(await page.locator("[data-remote-error]").count()).toBe(0);
    expect(bound!.calls.filter((c) => c.cmd === "mcp_teardown_remote_access").map((c) => c.args)).toStrictEqual([
      { sessionId: id, remotePort: port },
    ]);
    // The sshd runs here, so the remote side's listener is on this machine.
    await expect.poll(() => accepts(port)).toBe(false);
  }, 180_000);
});

describe("built-in services", () => {
  it("counts the running groups, tags the automatic ones and shows a failed Google sign-in", async () => {
    const page = await open();
    const servers = await h.host.call<{ config: { id: string }; status: unknown }[]>("mcp_list_servers");
    const running = new Set(servers.filter((s) => s.status === "running").map((s) => s.config.id));
    const groups = [["system-builtin"], ["fetch-builtin"], ["gmail-builtin", "calendar-builtin", "drive-builtin"], ["slack-builtin"], ["notion-builtin"], ["jira-builtin"], ["github-builtin"]];
    const count = groups.filter((g) => g.some((id) => running.has(id))).length;
    await expect.poll(() => page.getByRole("button", { name: /^내장 서비스 \(/ }).textContent()).toBe(`내장 서비스 (${count}/7)`);
    expect(await page.locator('[data-group="system-tools"]').textContent()).toBe(running.has("system-builtin") ? "System Tools자동" : "System Tools");

    await page.getByRole("button", { name: "Google Workspace 연결" }).click();
    const failure = page.locator("[data-oauth-error]");
    await failure.waitFor({ timeout: 20_000 });
    const direct = await h.host.request("oauth_connect", { provider: "google" });
    expect(direct.ok).toBe(false);
    expect(await failure.textContent()).toBe(direct.error);
    expect(await page.getByRole("button", { name: "Google Workspace 연결" }).isVisible()).toBe(true);

    await page.getByRole("button", { name: /^내장 서비스/ }).click();
    expect(await page.locator('[data-group="jira"]').count()).toBe(0);
  }, 180_000);
});

describe("token services", () => {
  it("a rejected token is saved with a warning, an accepted one verified; the row connects and delete removes the file", async () => {
    // Jira's checks go to the address the user gives, so a loopback fake stands in for it.
    const seen: string[] = [];
    const fake = createServer((req, res) => {
      const auth = Buffer.from((req.headers.authorization ?? "").replace(/^Basic /, ""), "base64").toString();
      seen.push(`${req.method} ${req.url} ${auth}`);
      const good = auth === "me@example.com:good-token";
      res.writeHead(good ? 200 : 401, { "content-type": "text/plain" });
      res.end(good ? '{"accountId":"1"}' : "Client must be authenticated");
    });
    await new Promise<void>((r) => fake.listen(0, "127.0.0.1", r));
    const url = `http://127.0.0.1:${(fake.address() as AddressInfo).port}`;
    const file = join(h.host.home, ".quorvel", "jira-config.json");
    try {
      const page = await open();
      const row = page.locator('[data-group="jira"]');
      await row.getByRole("button", { name: "토큰 설정" }).click();
      const d = dialog(page);
      expect(await d.getByRole("heading").textContent()).toBe("Jira 토큰 설정");
      const save = d.getByRole("button", { name: "저장", exact: true });
      expect(await save.isDisabled()).toBe(true);
      await d.getByLabel("Jira URL").fill(url);
      await d.getByLabel("이메일").fill("me@example.com");
      const token = d.getByLabel("API Token");
      expect(await token.getAttribute("type")).toBe("password");
      await token.fill("bad-token");
      await save.click();
      await expect.poll(() => d.locator("[data-verification]").textContent()).toBe("⚠ 토큰 검증 실패 — 저장은 완료됨: Client must be authenticated");
      // Saved after the check, whatever it said.
      await expect.poll(() => existsSync(file)).toBe(true);
      await expect.poll(() => row.getByRole("button", { name: "연결됨" }).count()).toBe(1);
      expect(await d.locator("[data-stored-token]").textContent()).toContain("현재 토큰: ");
      expect(await d.locator("[data-stored-token]").textContent()).not.toContain("bad-token");
      // The typed text stays for another try.
      expect(await token.inputValue()).toBe("bad-token");

      await token.fill("good-token");
      await save.click();
      await expect.poll(() => d.locator("[data-verification]").textContent()).toBe("✓ 토큰 검증 성공");
      const stored = await h.host.call<{ token_masked: string }>("load_service_token", { serviceId: "jira" });
      await expect.poll(() => d.locator("[data-stored-token]").innerText()).toContain(`현재 토큰: ${stored.token_masked}`);
      const shown = await d.locator("[data-stored-token]").innerText();
      expect(shown).toContain(`URL: ${url}`);
      expect(shown).toContain("이메일: me@example.com");
      expect(shown).not.toContain("good-token");
      expect(seen.map((s) => s.split(" ").slice(0, 2).join(" "))).toStrictEqual(["GET /rest/api/3/myself", "GET /rest/api/3/myself"]);
      await screenshotsBothThemes(page, "mcp-token-dialog", saveScreenshot);

      await d.locator("[data-stored-token]").getByRole("button", { name: "삭제" }).click();
      await d.locator("[data-stored-token]").waitFor({ state: "detached" });
      expect(existsSync(file)).toBe(false);
      await expect.poll(() => row.getByRole("button", { name: "토큰 설정" }).count()).toBe(1);
      await d.getByRole("button", { name: "취소" }).click();
    } finally {
      fake.close();
    }
  }, 180_000);
});
