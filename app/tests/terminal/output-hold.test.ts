// A new view's output waits for its first fit, so what came before is wrapped at the
// view's own width; a view that never gets there, or goes first, holds nothing back.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Terminal } from "@xterm/xterm";
import { keepSessionOutput } from "../../src/lib/ipc";
import { OUTPUT_HOLD_MS, OutputAddon } from "../../src/terminal/addons/output";
import type { TerminalContext } from "../../src/terminal/addons/context";
import { installBridge } from "../support/bridge";

const bridge = installBridge();
afterEach(() => vi.useRealTimers());

// An emulator that parses each write at once, and the view around it.
function view(sessionId: string) {
  const written: number[] = [];
  const term = { write: (b: Uint8Array, parsed: () => void) => (written.push(...b), parsed()) } as unknown as Terminal;
  let disposed = false;
  const ctx = {
    term,
    sessionId,
    active: true,
    get disposed() {
      return disposed;
    },
  } as unknown as TerminalContext;
  const addon = new OutputAddon(ctx);
  addon.activate();
  return { written, addon, dispose: () => ((disposed = true), addon.dispose()) };
}

const output = (sessionId: string, data: number[]) => bridge().deliver("session:output", { session_id: sessionId, data: new Uint8Array(data) });
// Whether the binding's wait for a delivery has ended, once the page's tasks have run.
async function settled(answers: unknown[]) {
  let done = false;
  void Promise.all(answers).then(() => (done = true));
  for (let i = 0; i < 5; i++) await Promise.resolve();
  return done;
}

describe("output before the view's first fit", () => {
  it("what came before the view and while it waits is written in order once it is fitted", async () => {
    keepSessionOutput();
    output("a", [1, 2]);
    const v = view("a");
    const later = output("a", [3]);
    await Promise.resolve();
    expect(v.written).toStrictEqual([]);
    expect(await settled(later)).toBe(false);
    v.addon.release();
    expect(await settled(later)).toBe(true);
    expect(v.written).toStrictEqual([1, 2, 3]);
    output("a", [4]);
    await Promise.resolve();
    expect(v.written).toStrictEqual([1, 2, 3, 4]);
    v.dispose();
  });

  it("a view never fitted takes its output after the hold's limit", async () => {
    vi.useFakeTimers();
    keepSessionOutput();
    const v = view("b");
    const answers = output("b", [7]);
    await vi.advanceTimersByTimeAsync(OUTPUT_HOLD_MS - 1);
    expect(v.written).toStrictEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(v.written).toStrictEqual([7]);
    expect(await settled(answers)).toBe(true);
    v.dispose();
  });

  it("a view gone while it waits lets the session's output go on", async () => {
    keepSessionOutput();
    const v = view("c");
    const answers = output("c", [9]);
    expect(await settled(answers)).toBe(false);
    v.dispose();
    expect(await settled(answers)).toBe(true);
    expect(v.written).toStrictEqual([]);
  });
});
