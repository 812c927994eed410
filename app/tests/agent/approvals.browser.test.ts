// Agent approvals end to end: an SDK agent holding a local shell's token calls
// system_exec through the relay, and the page's card answers it.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { saveScreenshot, type BoundPage } from "../support/browser";
import { usePageHarness } from "../support/page-harness";
import { agentWithPage, screenshotsBothThemes, type Agent } from "../hub/helpers";

let bound: BoundPage;
let page: Page;
let agent: Agent;
let session: string;

const h = usePageHarness({ host: { args: ["--relay-port=0"] } });

beforeAll(async () => {
  ({ session, agent, bound } = await agentWithPage(h));
  page = bound.page;
}, 150_000);

afterAll(() => agent?.close());

const cards = () => page.locator("[data-approval]");
const exec = (word: string) => agent.send("call", { name: "system_exec", arguments: { command: "echo", args: [word] } });
const outputText = (answer: Record<string, unknown>) =>
  ((answer.result as { content: { text?: string }[] }).content ?? []).map((c) => c.text ?? "").join("");

describe("approvals", () => {
  it("a card shows the request; allow runs it, deny refuses it, allow for the session lets the next one through", async () => {
    expect(await page.locator('[data-region="rightSidebar"]').count()).toBe(0);
    const answered = exec("first-call");
    await cards().first().waitFor({ timeout: 20_000 });
    // The first request opens the right sidebar.
    expect(await page.locator('[data-region="rightSidebar"]').count()).toBe(1);
    const card = cards().first();
    expect(await card.locator("[data-capability]").textContent()).toBe("tool.call:system_exec");
    // The server the call goes to, so that a near name from another server shows as such.
    expect(await card.locator("[data-approval-server]").textContent()).toBe("서버: System Tools (system-builtin)");
    const params = JSON.parse((await card.locator("[data-params]").textContent())!);
    expect(params).toMatchObject({ arguments: { command: "echo", args: ["first-call"] } });
    expect(await card.locator("[data-params-preview]").textContent()).toBe(JSON.stringify(params, null, 2).slice(0, 100));
    // The arguments are shown once, not a cut copy above a whole one.
    expect((await card.textContent())!.split("first-call").length - 1).toBe(1);
    // The requesting session by the name of its tab.
    const tab = await page.locator("[data-tab] [data-tab-label]").first().textContent();
    expect(await card.locator("[data-requesting-session]").textContent()).toBe(`세션: ${tab}`);
    expect(await page.locator("[data-pending-count]").textContent()).toBe("1");
    await screenshotsBothThemes(page, "agent-bridge-card", saveScreenshot);

    await card.getByRole("button", { name: "허용", exact: true }).click();
    const first = await answered();
    expect(first.ok).toBe(true);
    expect(outputText(first)).toContain("first-call");
    await expect.poll(() => cards().count()).toBe(0);
    expect(await page.locator("[data-pending-count]").count()).toBe(0);

    const refused = exec("second-call");
    await cards().first().waitFor({ timeout: 20_000 });
    await cards().first().getByRole("button", { name: "거부" }).click();
    const second = await refused();
    expect(second.ok === false || (second.result as { isError?: boolean }).isError === true).toBe(true);

    const forSession = exec("third-call");
    await cards().first().waitFor({ timeout: 20_000 });
    await cards().first().getByRole("button", { name: "세션 허용" }).click();
    expect(outputText(await forSession())).toContain("third-call");
    // The same kind of call now runs without asking.
    const through = await exec("fourth-call")();
    expect(outputText(through)).toContain("fourth-call");
    await bound.settle();
    expect(await cards().count()).toBe(0);

    // A request the policy approved on its own shows no card.
    await h.host.call("agent_request", { sessionId: session, capability: "tool.call:system_exec", params: { command: "true" } });
    await bound.settle();
    expect(await cards().count()).toBe(0);

    expect(await page.locator("[data-history] [data-decision]").evaluateAll((els) => els.map((e) => e.getAttribute("data-decision")))).toStrictEqual([
      "approved",
      "denied",
      "approved",
    ]);
  }, 180_000);

  it("after twelve answers the history shows the ten latest, oldest first, and the tools are listed", async () => {
    const before = await page.locator("[data-history] [data-decision]").count();
    const names = Array.from({ length: 12 }, (_, i) => `tool.call:probe_${i + 1}`);
    for (const capability of names) await h.host.call("agent_request", { sessionId: session, capability, params: { n: capability } });
    await expect.poll(() => cards().count()).toBe(12);
    for (let i = 0; i < 12; i++) {
      const card = cards().first();
      if (i % 3 === 2) await card.getByRole("button", { name: "거부" }).click();
      else await card.getByRole("button", { name: "허용", exact: true }).click();
    }
    await expect.poll(() => cards().count()).toBe(0);
    const shown = await page.locator("[data-history] [data-history-capability]").allTextContents();
    expect(before).toBe(3);
    expect(shown).toStrictEqual(names.slice(2));
    const times = await page.locator("[data-history] li > span:last-child").allTextContents();
    for (const t of times) expect(t).toMatch(/^\d{2}:\d{2}$|^(오전|오후) \d{1,2}:\d{2}$/);

    await page.getByRole("button", { name: /^활성 도구 \(\d+\)$/ }).click();
    const tools = await h.host.call<{ tool: { name: string } }[]>("mcp_list_tools");
    expect(await page.locator("[data-tools] > span").count()).toBe(tools.length);
    expect(await page.locator("[data-tools]").textContent()).toContain("system_exec");
    await screenshotsBothThemes(page, "agent-bridge-history", saveScreenshot);
  }, 180_000);

  it("long parameters are cut to 100 characters in the preview and shown whole below", async () => {
    const long = { text: "x".repeat(300) };
    await h.host.call("agent_request", { sessionId: session, capability: "tool.call:long_one", params: long });
    const card = cards().first();
    await card.waitFor();
    expect((await card.locator("[data-params-preview]").textContent())!.length).toBe(100);
    expect(JSON.parse((await card.locator("[data-params]").textContent())!)).toStrictEqual(long);
    expect((await card.textContent())!.split("x".repeat(300)).length - 1).toBe(1);
    await card.getByRole("button", { name: "거부" }).click();
  }, 60_000);

  it("after an answer the keys go to the terminal the user typed in, not to nowhere", async () => {
    const typed = () =>
      Buffer.from(bound.calls.filter((c) => c.cmd === "session_write").flatMap((c) => c.args.data as number[])).toString();
    for (const answer of ["허용", "거부"]) {
      await page.locator(`[data-terminal="${session}"] .xterm-screen`).click();
      // A capability of its own: the calls above were allowed for the whole session.
      const call = h.host.call("agent_request", { sessionId: session, capability: `tool.call:focus_${answer}`, params: {} });
      await cards().first().waitFor({ timeout: 20_000 });
      await cards().first().getByRole("button", { name: answer, exact: true }).click();
      await call.catch(() => {});
      await expect.poll(() => cards().count()).toBe(0);
      const word = `after-${answer}-${bound.calls.length}`;
      await page.keyboard.type(word);
      await expect.poll(typed).toContain(word);
      await page.keyboard.press("Control+U");
    }
  }, 60_000);
});

describe("session information", () => {
  it("summarises the active terminal's session, the forwards and the relay", async () => {
    const info = page.locator('[data-panel="session-info"]');
    const value = (label: string) => info.locator(`[data-info="${label}"] [data-value]`).textContent();
    const listed = (await h.host.call<{ id: string; host: string; port: number; username: string }[]>("list_sessions")).find((x) => x.id === session)!;
    await expect.poll(() => value("호스트")).toBe(`${listed.host}:${listed.port}`);
    expect(await value("사용자")).toBe(listed.username);
    expect(await value("상태")).toBe("연결됨");
    expect(await value("포트 포워드")).toBe("0개 활성");
    expect(await value("MCP 포워드")).toBe("0개 활성");
    expect(await value("MCP 릴레이")).toBe("활성");
    expect(await value("인코딩")).toBe("UTF-8");
    await expect.poll(() => value("크기")).toBe(await page.locator("[data-terminal-size]").textContent());
    await screenshotsBothThemes(page, "session-info", saveScreenshot);

    await h.host.call("mcp_stop_relay");
    await page.reload();
    await expect.poll(() => value("MCP 릴레이")).toBe("비활성");
    await info.getByRole("button", { name: "세션 정보" }).click();
    expect(await info.locator("[data-info]").count()).toBe(0);
    await info.getByRole("button", { name: "세션 정보" }).click();
    // The session ends: no terminal tab is left.
    await h.host.call("close_session", { sessionId: session });
    await info.getByText("세션을 선택하세요").waitFor({ timeout: 15_000 });
  }, 180_000);
});
