// A request whose caller is gone, long before its time-out: its card goes when its agent
// leaves and when the relay stops, and what it asked for never runs.
import { existsSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, expect, it } from "vitest";
import { type BoundPage } from "../support/browser";
import { usePageHarness } from "../support/page-harness";
import { Agent, agentWithPage, tokenOf } from "../hub/helpers";

let bound: BoundPage;
let agent: Agent;
let session: string;

// The default 60 s wait for the user: a card that goes within seconds went for its caller.
const h = usePageHarness({ host: { args: ["--relay-port=0"] } });

beforeAll(async () => {
  ({ agent, bound, session } = await agentWithPage(h));
}, 150_000);

afterAll(() => agent?.close());

// Asks for a command that would leave `file` behind, once its card shows.
async function askToTouch(a: Agent, file: string) {
  const answer = a.send("call", { name: "system_exec", arguments: { command: "touch", args: [file] } });
  await bound.page.locator("[data-approval]").first().waitFor({ timeout: 20_000 });
  return answer;
}

async function expectNoCard() {
  const page = bound.page;
  await expect.poll(() => page.locator("[data-approval]").count(), { timeout: 10_000 }).toBe(0);
  expect(await page.locator("[data-pending-count]").count()).toBe(0);
}

it("a card goes when its agent leaves, and its command never runs", async () => {
  const file = join(h.host.home, "left-behind");
  await askToTouch(agent, file);
  agent.close();
  await expectNoCard();
  expect(existsSync(file)).toBe(false);
}, 60_000);

it("a card goes when the relay stops", async () => {
  const port = await h.host.call<number>("mcp_start_relay");
  agent = new Agent(port, await tokenOf(h.host, session, "second-token"));
  expect((await agent.connected()).op).toBe("connected");
  const file = join(h.host.home, "stopped");
  const answer = await askToTouch(agent, file);
  await h.host.call("mcp_stop_relay");
  await expectNoCard();
  expect((await answer()).ok).toBe(false);
  expect(existsSync(file)).toBe(false);
}, 60_000);
