import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { expect, it } from "vitest";
import * as ipc from "../src/lib/ipc";
import { installBridge } from "./support/bridge";
import { repoRoot, testHostPath } from "./support/paths";

// The page client and the back end agree on names by test: every command a wrapper
// sends is registered with the keys the back end reads, and every event the page
// subscribes to is one the back end emits.

interface ArgSpec {
  key: string;
  type: string;
  required: boolean;
}
interface CommandSpec {
  name: string;
  args: ArgSpec[];
}

// What the back end registers, as the test host prints it.
function registered(): Map<string, ArgSpec[]> {
  const out = execFileSync(testHostPath(), ["--dump-commands"], { encoding: "utf8", timeout: 60_000 });
  return new Map((JSON.parse(out) as CommandSpec[]).map((c) => [c.name, c.args]));
}

const helpers = new Set(["toBytes", "bytesToText", "compactArgs"]);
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

it("every command a wrapper sends is registered, with the keys the back end reads", async () => {
  const back = registered();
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

// Event names as the back end's sources write them: "area:name" literals.
function emittedEvents(): Set<string> {
  const names = new Set<string>();
  const walk = (dir: string) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (/\.(cpp|hpp)$/.test(e.name)) {
        for (const m of readFileSync(p, "utf8").matchAll(/"([a-z]+:[a-z_]+)"/g)) names.add(m[1]);
      }
    }
  };
  walk(join(repoRoot, "app", "backend"));
  walk(join(repoRoot, "core", "src"));
  return names;
}

it("every event the page subscribes to is one the back end emits", async () => {
  const subscriptions = Object.entries(ipc).filter(([name, v]) => typeof v === "function" && isSubscription(name));
  for (const [, fn] of subscriptions) await (fn as (h: () => void) => Promise<unknown>)(() => {});
  const events = [...bridge().listeners.keys()];
  expect(events.length).toBe(subscriptions.length);
  const emitted = emittedEvents();
  expect(events.filter((e) => !emitted.has(e))).toEqual([]);
});
