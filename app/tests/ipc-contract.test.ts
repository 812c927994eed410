import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, expect, it } from "vitest";
import { generate, type Contract } from "../scripts/contract-core.mjs";
import * as ipc from "../src/lib/ipc";
import { installBridge } from "./support/bridge";
import { appDir, testHostPath } from "./support/paths";

// The page and the back end agree by test, in both directions. The back end describes
// every command (arguments and result) and every event it sends (payload); the page's
// types (src/lib/contract.gen.ts) are made from that description, and tsc holds the
// page to them. Here: the types are current, every command a wrapper sends is
// registered with the keys the back end reads, every event the back end sends is one
// the page subscribes to or one listed below as not for the page, and every event the
// page subscribes to is one the back end sends.

// Events the back end sends that no page view takes, and why.
const NOT_FOR_PAGE: Record<string, string> = {
  "session:host_key_new": "the host key is accepted on first use; the page shows no prompt for it",
  "mcp:tool_called": "tool activity is recorded in the audit log, which the page does not show live",
  "mcp:tool_result": "as mcp:tool_called",
  "mcp:tool_error": "the caller of mcp_call_tool gets the same text as the command's error",
  "oauth:error": "oauth_connect's caller gets the same text as the command's error",
};

// What the back end describes, as the test host prints it (once: a sanitizer build on
// a busy machine takes seconds to start).
let described: Contract | undefined;
beforeAll(() => {
  const out = execFileSync(testHostPath(), ["--dump-contract"], {
    encoding: "utf8",
    timeout: 120_000,
    maxBuffer: 64 << 20,
  });
  described = JSON.parse(out) as Contract;
}, 130_000);
const contract = (): Contract => described!;

// Not commands: byte helpers, and the output listener put in place ahead of any view.
const helpers = new Set(["toBytes", "bytesToText", "compactArgs", "keepSessionOutput"]);
const isSubscription = (name: string) => /^on[A-Z]/.test(name);

const bridge = installBridge();

// Every wrapper called with a value in each parameter, so no argument is left out.
async function everyCall() {
  const wrappers = Object.entries(ipc).filter(
    ([name, v]) => typeof v === "function" && !helpers.has(name) && !isSubscription(name),
  );
  for (const [name, fn] of wrappers) {
    const before = bridge().calls.length;
    await (fn as (...a: unknown[]) => Promise<unknown>)(..."abcdefgh".split("").map((c) => `${c}/value`));
    expect(bridge().calls.length, `${name} sends one command`).toBe(before + 1);
  }
  return bridge().calls;
}

// Events the page subscribes to: through the client's subscriptions, and directly
// (listen("name", …) in a view).
async function subscribedEvents(): Promise<Set<string>> {
  const subscriptions = Object.entries(ipc).filter(([name, v]) => typeof v === "function" && isSubscription(name));
  for (const [name, fn] of subscriptions) {
    await (fn as (...a: unknown[]) => Promise<unknown>)(...(name === "onSessionOutput" ? ["s", () => {}] : [() => {}]));
  }
  const events = new Set(bridge().listeners.keys());
  expect(events.size).toBe(subscriptions.length);
  const walk = (dir: string) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (/\.tsx?$/.test(e.name) && !p.endsWith(join("lib", "contract.gen.ts"))) {
        for (const m of readFileSync(p, "utf8").matchAll(/\blisten(?:<[^>]*>)?\("([^"]+)"/g)) events.add(m[1]);
      }
    }
  };
  walk(join(appDir, "src"));
  return events;
}

it("the page's contract types are the ones the back end's description makes", () => {
  const committed = readFileSync(join(appDir, "src", "lib", "contract.gen.ts"), "utf8");
  expect(
    generate(contract()) === committed,
    "src/lib/contract.gen.ts is not what the back end describes: run `npm run gen:contract` and commit it",
  ).toBe(true);
});

it("every command a wrapper sends is registered, with the keys the back end reads", async () => {
  const back = new Map(contract().commands.map((c) => [c.name, c.args]));
  const calls = await everyCall();
  expect(calls.length).toBeGreaterThan(40);
  const problems: string[] = [];
  for (const { cmd, args } of calls) {
    const spec = back.get(cmd);
    if (!spec) {
      problems.push(`${cmd}: not registered`);
      continue;
    }
    const known = new Set(spec.map((a) => a.key));
    for (const key of Object.keys(args)) if (!known.has(key)) problems.push(`${cmd}: unknown key ${key}`);
    for (const a of spec) if (a.required && !(a.key in args)) problems.push(`${cmd}: required key ${a.key} not sent`);
  }
  expect(problems).toEqual([]);
}, 120_000);

it("every event the back end sends is taken by the page or listed as not for it, and the other way round", async () => {
  const emitted = new Set(contract().events.map((e) => e.name));
  const subscribed = await subscribedEvents();
  const problems: string[] = [];
  for (const name of emitted) {
    if (!subscribed.has(name) && !(name in NOT_FOR_PAGE)) {
      problems.push(`${name}: sent by the back end, neither subscribed by the page nor listed as not for it`);
    }
    if (subscribed.has(name) && name in NOT_FOR_PAGE) problems.push(`${name}: subscribed, yet listed as not for the page`);
  }
  for (const name of subscribed) {
    // The shell's own window notifications are not back-end events.
    if (name.startsWith("window://")) continue;
    if (!emitted.has(name)) problems.push(`${name}: subscribed by the page, never sent by the back end`);
  }
  for (const name of Object.keys(NOT_FOR_PAGE)) {
    if (!emitted.has(name)) problems.push(`${name}: listed as not for the page, never sent by the back end`);
  }
  expect(problems).toEqual([]);
});

// tsc holds the page to the generated types: a field the page reads that the back end
// does not send, or an argument of another type, fails here.
it("the page type-checks against the generated contract", () => {
  let output = "";
  try {
    execFileSync(process.execPath, [join(appDir, "node_modules", "typescript", "bin", "tsc"), "--noEmit", "-p", appDir], {
      encoding: "utf8",
      timeout: 300_000,
    });
  } catch (e) {
    output = String((e as { stdout?: string }).stdout ?? e);
  }
  expect(output).toBe("");
}, 320_000);
