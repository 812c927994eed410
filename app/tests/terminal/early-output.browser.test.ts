// Output a real local shell sends before its view exists, past the page's bound (what the
// scrollback holds, in bytes): the view opens on the newest of it, one unbroken run up to
// the prompt.
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { earlyOutputBytes } from "../../src/lib/earlyOutput";
import { usePageHarness } from "../support/page-harness";
import { lines, probe, run, viewFocused, waitForLine } from "./helpers";

const h = usePageHarness();
const dir = mkdtempSync(join(tmpdir(), "quorvel-early-"));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

// Lines of 10 dots behind 100 colour resets: a row's text is short, its bytes are many
// (13 + 400 + 10 and the terminal's CR LF), so the bytes' bound gives way before the
// scrollback's 1000 rows would.
const LINES = 1500;
const SCROLLBACK = 1000;
const LINE_BYTES = 425;
const RESETS = "\x1b[0m".repeat(100);

describe("output before the view", { timeout: 90_000 }, () => {
  it("past the bound, the view shows the newest output as one unbroken run", async () => {
    const shell = join(dir, "flood-then-sh");
    writeFileSync(
      shell,
      `#!/bin/sh\npad='${RESETS}'\ni=1\nwhile [ $i -le ${LINES} ]; do printf 'early-%06d %s..........\\n' $i "$pad"; i=$((i+1)); done\n` +
        "echo early-end\nexec /bin/sh -i\n",
    );
    chmodSync(shell, 0o755);
    const bound = earlyOutputBytes(SCROLLBACK);
    expect(LINES * LINE_BYTES).toBeGreaterThan(bound * 1.3);
    expect(bound / LINE_BYTES).toBeLessThan(SCROLLBACK);

    // The session's answer, and with it the view, waits until the whole flood has come.
    const ended = h.host.outputSeen("early-end");
    const p = await h.open({
      path: `/tests/pages/terminal.html?shell=${encodeURIComponent(shell)}&scrollback=${SCROLLBACK}`,
      viewport: { width: 1000, height: 640 },
      delayReply: (cmd) => (cmd === "create_local_session" ? ended : 0),
    });
    await ended;
    await expect.poll(async () => (await probe(p.page)).sessionId, { timeout: 15_000 }).toBeTruthy();
    // Output that goes live comes after all that was kept: once it shows, the rest is in.
    await viewFocused(p.page);
    await run(p, "echo live-$((2+3))");
    await waitForLine(p.page, "live-5");

    const shown = await lines(p.page);
    expect(shown).toContain("early-end");
    const numbers = shown.flatMap((l) => /^early-(\d{6}) \.+$/.exec(l)?.[1] ?? []).map(Number);
    const first = numbers[0];
    // The oldest gave way, and what is left runs without a gap to the last line.
    expect(first).toBeGreaterThan(1);
    expect(numbers).toStrictEqual(Array.from({ length: LINES - first + 1 }, (_, i) => first + i));
    expect(numbers.length * LINE_BYTES).toBeLessThanOrEqual(bound);
    // Kept up to the bound, not to a smaller one (the PTY's chunks are what gives way).
    expect(numbers.length * LINE_BYTES).toBeGreaterThan(bound / 2);
    expect(p.errors).toStrictEqual([]);
  });
});
