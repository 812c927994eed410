// A request the relay stopped waiting for: its card goes, since no answer can
// reach it any more.
import { afterAll, beforeAll, expect, it } from "vitest";
import { type BoundPage } from "../support/browser";
import { usePageHarness } from "../support/page-harness";
import { agentWithPage, type Agent } from "../hub/helpers";

let bound: BoundPage;
let agent: Agent;

const h = usePageHarness({ host: { args: ["--relay-port=0", "--approval-timeout-ms=3000"] } });

beforeAll(async () => {
  ({ agent, bound } = await agentWithPage(h));
}, 150_000);

afterAll(() => agent?.close());

it("an unanswered request's card goes when the relay gives up on it", async () => {
  const page = bound.page;
  const answer = agent.send("call", { name: "system_exec", arguments: { command: "echo", args: ["late"] } });
  const card = page.locator("[data-approval]");
  await card.first().waitFor({ timeout: 20_000 });
  const refused = await answer();
  expect(refused.ok === false || (refused.result as { isError?: boolean }).isError === true).toBe(true);
  await expect.poll(() => card.count(), { timeout: 10_000 }).toBe(0);
  expect(await page.locator("[data-pending-count]").count()).toBe(0);
  // Nothing was answered, so the history has no line.
  expect(await page.locator("[data-history] [data-decision]").count()).toBe(0);
}, 90_000);
