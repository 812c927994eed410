// A command in an SSH tab that announces every port there is, in Chromium against the
// real back end and sshd: the page keeps answering while the lines arrive, and the
// session's detected ports stop at their bound, the first ones announced.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { MAX_DETECTED_PER_SESSION } from "../../src/ports/stores";
import type { BoundPage } from "../support/browser";
import { usePageHarness } from "../support/page-harness";
import { Sshd, sshdUnavailable } from "../support/sshd";
import { sshSessionWithPortsPanel, typeInto } from "../hub/helpers";

const skip = sshdUnavailable() !== undefined;
let sshd: Sshd;
let bound: BoundPage;
let page: Page;
let session: string;

// The bound the page and the back end keep (the shell's unit tests check they agree).
const BOUND = MAX_DETECTED_PER_SESSION;
const FIRST = 1024;
const LAST = 65535;

beforeAll(async () => {
  if (skip) return;
  sshd = await Sshd.start();
}, 60_000);

afterAll(() => sshd?.stop());

const h = usePageHarness({ skip });

beforeAll(async () => {
  if (skip) return;
  ({ session, bound, page } = await sshSessionWithPortsPanel(h, sshd));
}, 120_000);

describe.skipIf(skip)("a flood of port announcements", () => {
  it("keeps the page answering and lists only the session's first ports, up to the bound", async () => {
    let text = "";
    const stop = h.host.onLines((l) => {
      if (l.kind !== "event" || l.event !== "session:output") return;
      const p = l.payload as { session_id: string; data: number[] };
      if (p.session_id === session) text += Buffer.from(p.data).toString("utf8");
    });
    const ended = () => text.includes("FLOOD-42");
    await typeInto(h.host, session, `seq ${FIRST} ${LAST} | sed 's|.*|  Local: http://localhost:&|'; echo FLOOD-$((6*7))\n`);
    // How long the page takes to answer while the lines arrive (and until the last has).
    const times: number[] = [];
    const started = performance.now();
    while (!ended()) {
      const t = performance.now();
      await page.evaluate(() => 0);
      times.push(performance.now() - t);
    }
    await bound.settle();
    const t = performance.now();
    await page.evaluate(() => 0);
    times.push(performance.now() - t);
    stop();
    const worst = Math.max(...times);
    console.log(
      `port flood: ${LAST - FIRST + 1} lines in ${Math.round(performance.now() - started)} ms; ` +
        `${times.length} evaluations, slowest ${Math.round(worst)} ms, median ${Math.round(times.sort((a, b) => a - b)[times.length >> 1])} ms`,
    );

    const rows = page.locator("[data-detected]");
    await expect.poll(() => rows.count(), { timeout: 60_000 }).toBe(BOUND);
    const ports = (await rows.evaluateAll((els) => els.map((e) => Number(e.getAttribute("data-detected"))))).sort((a, b) => a - b);
    expect(ports).toStrictEqual(Array.from({ length: BOUND }, (_, i) => FIRST + i));
  }, 600_000);
});
