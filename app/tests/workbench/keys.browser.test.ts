// Where the keys go, in Chromium against the real back end with local shells and a real
// sshd: every button and clickable area of the workbench chrome, found from the page
// itself (a new control is walked without a change here), is clicked, and a command
// typed after it must reach the shell of the session the page shows in front, whole and
// once, and no other. Then the split view with three sessions told apart.
import { writeFileSync, mkdirSync } from "node:fs";
import { resolve } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { BoundPage } from "../support/browser";
import { usePageHarness } from "../support/page-harness";
import { HELD_KEYS_MAX } from "../../src/lib/keys";
import { repoRoot } from "../support/paths";
import { SSH_USER, Sshd, connectThroughDialog, sshdUnavailable } from "../support/sshd";

const skip = sshdUnavailable();
let sshd: Sshd;
beforeAll(async () => {
  if (!skip) sshd = await Sshd.start();
}, 60_000);
afterAll(() => sshd?.stop());

const h = usePageHarness({ skip: !!skip, closeSessions: true, startTimeout: 90_000 });

// Controls that end a session or the window: the walk needs its sessions and its page.
const ENDS_SOMETHING = /^(탭 닫기|닫기)$/;
// Where overlays show: one open after a click is closed with Escape before typing.
const OVERLAY = '[aria-modal="true"], [data-palette], [role="menu"], [role="listbox"]';

const typedInto = (bound: BoundPage, since: number, id: string) =>
  Buffer.from(
    bound.calls
      .slice(since)
      .filter((c) => c.cmd === "session_write" && c.args.sessionId === id)
      .flatMap((c) => c.args.data as number[]),
  ).toString();
const writtenTo = (bound: BoundPage, since: number) =>
  new Set(bound.calls.slice(since).filter((c) => c.cmd === "session_write").map((c) => c.args.sessionId as string));

const terminalLines = (page: Page, id: string) =>
  page.evaluate((sid) => window.__quorvelTest!.terminal(sid)?.lines.map((l) => l.trimEnd()) ?? [], id);

// The session the page shows in front: the selected tab's, or the focused pane's while split.
async function shownInFront(page: Page): Promise<string | null> {
  return page.evaluate(() => {
    const tab = document.querySelector<HTMLElement>('[role="tab"][aria-selected="true"]')?.dataset.tab ?? "";
    if (!tab.startsWith("terminal-")) return null;
    // The focused pane's header is drawn at full opacity, the other's at half.
    const header = document.querySelector<HTMLElement>('[data-pane="right"] [aria-label^="세션 변경: "]');
    const focusedRight = header && header.style.opacity === "1";
    const right = document.querySelector<HTMLElement>('[data-pane="right"]')?.dataset.terminal;
    return focusedRight && right ? right : tab.slice("terminal-".length);
  });
}

// Types a command whose output only a whole copy of it prints, and waits until the shell
// of the session shown in front printed it (a session a click is still creating is in
// front once it exists); then nothing of it went to any other session, or twice.
async function typeAndCheck(bound: BoundPage, word: string, after = word): Promise<string> {
  const { page } = bound;
  const since = bound.calls.length;
  const command = `echo $((6*7))-${word}`;
  await page.keyboard.type(command);
  await page.keyboard.press("Enter");
  let front: string | null = null;
  await expect
    .poll(
      async () => {
        front = await shownInFront(page);
        return front === null ? [] : terminalLines(page, front);
      },
      { timeout: 15_000, message: after },
    )
    .toContain(`42-${word}`);
  expect(typedInto(bound, since, front!), after).toBe(command + "\r");
  expect([...writtenTo(bound, since)], after).toStrictEqual([front]);
  return front!;
}

// The sessions of the tabs, in the strip's order.
const tabSessions = (page: Page) =>
  page.locator("[data-tab]").evaluateAll((ts) => ts.map((t) => t.getAttribute("data-tab")!.replace(/^terminal-/, "")));

async function newLocal(page: Page, count: number) {
  await page.getByRole("button", { name: "새 로컬 터미널" }).click();
  await expect.poll(() => page.locator("[data-tab]").count(), { timeout: 15_000 }).toBe(count);
}

async function newSsh(page: Page, count: number) {
  await connectThroughDialog(page, sshd.port);
  await expect.poll(() => page.locator("[data-tab]").count(), { timeout: 30_000 }).toBe(count);
}

// The chrome's controls as the page has them now: every button-like element outside the
// terminal contents, and each region's own area where a click hits no control. Each is
// named by its region, role and accessible name; repeats get a number.
interface Control {
  key: string;
  name: string;
  x: number;
  y: number;
}
function chromeControls(page: Page): Promise<Control[]> {
  return page.evaluate(() => {
    const CONTROL = 'button, [role="button"], [role="tab"], [role="menuitem"], [role="switch"], [data-session], a[href]';
    const out: { key: string; name: string; x: number; y: number }[] = [];
    const seen = new Map<string, number>();
    const name = (el: Element) =>
      (el.getAttribute("aria-label") || el.getAttribute("title") || el.textContent || "").trim().replace(/\s+/g, " ").slice(0, 40);
    const add = (base: string, label: string, x: number, y: number) => {
      const n = (seen.get(base) ?? 0) + 1;
      seen.set(base, n);
      out.push({ key: n > 1 ? `${base} #${n}` : base, name: label, x, y });
    };
    const regions = [...document.querySelectorAll<HTMLElement>("[data-region]")].filter(
      (r) => !["workbench", "main", "content"].includes(r.dataset.region!),
    );
    for (const region of regions) {
      const where = region.dataset.region!;
      for (const el of region.querySelectorAll<HTMLElement>(CONTROL)) {
        if (el.closest("[data-region]") !== region || (el as HTMLButtonElement).disabled) continue;
        const r = el.getBoundingClientRect();
        const x = r.left + r.width / 2;
        const y = r.top + r.height / 2;
        // Only what a pointer can reach there.
        if (r.width === 0 || r.height === 0 || !el.contains(document.elementFromPoint(x, y))) continue;
        add(`${where}: ${el.getAttribute("role") ?? el.tagName.toLowerCase()} "${name(el)}"`, name(el), x, y);
      }
      // The region's own area: the first point, row by row, that hits no control in it
      // (one for each panel the region shows).
      const panel = region.querySelector<HTMLElement>("[data-panel]")?.dataset.panel;
      const r = region.getBoundingClientRect();
      found: for (let y = r.top + 3; y < r.bottom - 2; y += 6)
        for (let x = r.left + 3; x < r.right - 2; x += 6) {
          const hit = document.elementFromPoint(x, y);
          if (hit && region.contains(hit) && !hit.closest(CONTROL) && !hit.closest("input, textarea, select")) {
            add(`${where}${panel ? ` (${panel})` : ""}: area`, "", x, y);
            break found;
          }
        }
    }
    return out;
  });
}

describe.skipIf(skip)("where the keys go", () => {
  it("after a click on each control of the chrome, a command reaches the shell shown in front, whole and once", async () => {
    const bound = await h.open({ viewport: { width: 1400, height: 900 } });
    const { page } = bound;
    await newLocal(page, 1);
    await newSsh(page, 2);
    await newLocal(page, 3);
    const table: [string, string][] = [];
    const labels = async () =>
      Object.fromEntries(
        await page.locator("[data-tab]").evaluateAll((ts) =>
          ts.map((t) => [t.getAttribute("data-tab")!.replace(/^terminal-/, ""), t.querySelector("[data-tab-label]")?.textContent ?? ""]),
        ),
      ) as Record<string, string>;
    const walked = new Set<string>();
    // Openers of a dialog, walked once more to close it with its own cancel button.
    const byButton = new Set<string>();
    let before = new Set<string>();
    // New controls that a click shows (another panel's) are walked next, up to a bound.
    for (let step = 0; step < 200; step++) {
      const now = (await chromeControls(page)).filter((c) => !ENDS_SOMETHING.test(c.name));
      const open = (c: Control) => !walked.has(c.key) || byButton.has(c.key);
      // A dialog's opener again while it is still there, then what the last click showed.
      const next = now.find((c) => byButton.has(c.key)) ?? now.find((c) => open(c) && !before.has(c.key)) ?? now.find(open);
      before = new Set(now.map((c) => c.key));
      if (!next) break;
      const cancel = walked.has(next.key);
      walked.add(next.key);
      byButton.delete(next.key);
      const existed = new Set(Object.keys(await labels()));
      const frontBefore = await shownInFront(page);
      await page.mouse.click(next.x, next.y);
      // An overlay the click opened is closed as a user would: Escape (or, the second
      // time, a dialog's own cancel button), or a click beside one that Escape does not
      // close (the screenshot menu's layer).
      let how = "";
      if (await page.locator(OVERLAY).count()) {
        const dialog = page.locator('[aria-modal="true"]');
        if (cancel) {
          const button = dialog.getByRole("button", { name: /^(Cancel|취소|닫기)$/ }).first();
          how = ` + "${await button.textContent().then((t) => t?.trim() || (button.getAttribute("aria-label") ?? ""))}"`;
          await button.click();
        } else {
          if (await dialog.count()) byButton.add(next.key);
          await page.keyboard.press("Escape");
          how = " + Esc";
        }
        const closed = await expect
          .poll(() => page.locator(OVERLAY).count(), { timeout: 2_000 })
          .toBe(0)
          .then(() => true, () => false);
        if (!closed) {
          await page.mouse.click(700, 850);
          how += " + click beside it";
          const left = await page.locator(OVERLAY).evaluateAll((els) => els.map((e) => e.outerHTML.slice(0, 200)));
          await expect.poll(() => page.locator(OVERLAY).count(), { message: `${next.key}: ${left.join(" | ")}` }).toBe(0);
        }
      }
      const front = await shownInFront(page);
      if (front === null) {
        // A tab without a terminal (settings, a file) is in front: no shell to type to.
        const shown = await page.locator('[role="tab"][aria-selected="true"] [data-tab-label]').textContent();
        table.push([next.key + how, `no terminal in front (${shown ?? "no tab"})`]);
        await page.locator(`[data-tab="terminal-${frontBefore}"]`).click();
        continue;
      }
      const reached = await typeAndCheck(bound, `k${step}`, next.key + how);
      const label = `${(await labels())[reached] ?? "?"} [${reached.slice(0, 8)}]${existed.has(reached) ? "" : " (the session it opened)"}`;
      table.push([next.key + how, label]);
      if (process.env.QUORVEL_KEYS_TRACE) console.log(table.at(-1)!.join(" → "));
    }
    expect(table.length).toBeGreaterThan(20);
    // The table for the reader: control → the session the keys reached.
    const dir = resolve(repoRoot, "build", "page-screenshots");
    mkdirSync(dir, { recursive: true });
    const text = table.map(([c, s]) => `${c}\t→ ${s}`).join("\n") + "\n";
    writeFileSync(resolve(dir, "keys-walk.txt"), text);
    console.log(text);
  }, 300_000);

  it("keys held for a session being created stop at the bound; the session gets the first ones, once", async () => {
    let release!: () => void;
    const answered = new Promise<void>((r) => (release = r));
    const bound = await h.open({ delayReply: (cmd) => (cmd === "create_local_session" ? answered : 0) });
    const { page } = bound;
    await page.getByRole("button", { name: "새 로컬 터미널" }).click();
    await expect.poll(() => page.evaluate(() => window.__quorvelTest!.keysTarget())).toBe("held");
    // Key presses past the bound, as the window gets them.
    await page.evaluate((n) => {
      for (let i = 0; i < n; i++) window.dispatchEvent(new KeyboardEvent("keydown", { key: String.fromCharCode(97 + (i % 26)), bubbles: true }));
    }, HELD_KEYS_MAX + 100);
    const since = bound.calls.length;
    release();
    await expect.poll(() => page.locator("[data-tab]").count(), { timeout: 15_000 }).toBe(1);
    const id = (await page.locator("[data-tab]").getAttribute("data-tab"))!.replace(/^terminal-/, "");
    const expected = Array.from({ length: HELD_KEYS_MAX }, (_, i) => String.fromCharCode(97 + (i % 26))).join("");
    await expect.poll(() => typedInto(bound, since, id), { timeout: 15_000 }).toBe(expected);
    // What is typed next follows them.
    await page.keyboard.type("!");
    await expect.poll(() => typedInto(bound, since, id)).toBe(expected + "!");
  }, 60_000);

  it("a find bar keeps the keys while it has the focus; a click on another tab or pane takes them, and Esc gives them back", async () => {
    const bound = await h.open();
    const { page } = bound;
    await newLocal(page, 1);
    await newLocal(page, 2);
    const [first, second] = await tabSessions(page);
    const bar = page.locator(`[data-terminal="${second}"] [data-terminal-search] input`);
    await page.keyboard.press("Control+F");
    await expect.poll(() => bar.evaluate((el) => el === document.activeElement)).toBe(true);
    const since = bound.calls.length;
    await page.keyboard.type("needle");
    expect(await bar.inputValue()).toBe("needle");
    // The palette and a dialog over the bar: Esc closes each, and the bar has the keys again.
    for (const [open, overlay] of [
      ["Control+Shift+P", "[data-palette]"],
      ["Control+Shift+N", '[aria-modal="true"]'],
    ] as const) {
      await page.keyboard.press(open);
      await expect.poll(() => page.locator(overlay).count()).toBe(1);
      await page.keyboard.press("Escape");
      await expect.poll(() => page.locator(overlay).count()).toBe(0);
      await page.keyboard.type("+");
    }
    expect(await bar.inputValue()).toBe("needle++");
    expect(writtenTo(bound, since).size).toBe(0);
    // Another tab, with the bar still open in the one behind.
    await page.locator(`[data-tab="terminal-${first}"]`).click();
    expect(await typeAndCheck(bound, "past-the-bar")).toBe(first);
    await page.locator(`[data-tab="terminal-${second}"]`).click();
    expect(await typeAndCheck(bound, "bar-behind")).toBe(second);
    // Split: the bar in the left pane, a click into the right one.
    await page.keyboard.press("Control+\\");
    await page.locator('[data-pane="right"] .xterm-screen').click();
    expect(await typeAndCheck(bound, "right-of-the-bar")).toBe(first);
    // Back in the bar, Esc closes it and the keys are its terminal's again.
    await bar.click();
    await page.keyboard.press("Escape");
    await expect.poll(() => bar.count()).toBe(0);
    expect(await typeAndCheck(bound, "after-the-bar")).toBe(second);
  }, 60_000);

  it("in split view the keys go to the focused pane, a tab click gives them to its own terminal, and the status bar follows", async () => {
    const bound = await h.open();
    const { page } = bound;
    await newLocal(page, 1);
    await newSsh(page, 2);
    await newLocal(page, 3);
    const ids = await tabSessions(page);
    const [localA, remote, localB] = ids;
    const status = () => page.locator('[data-region="statusBar"]').textContent();
    // The session row drawn as the active one.
    const marked = () =>
      page.locator("[data-session]").evaluateAll((els) =>
        els.filter((e) => (e as HTMLElement).style.background !== "").map((e) => e.getAttribute("data-session")),
      );
    // The third tab in front; the split's right pane shows the SSH session.
    await page.keyboard.press("Control+\\");
    await page.getByRole("listbox", { name: "세션 선택" }).getByRole("option", { name: `${SSH_USER}@127.0.0.1` }).click();
    await expect.poll(() => page.locator('[data-pane="right"]').getAttribute("data-terminal")).toBe(remote);
    expect(await typeAndCheck(bound, "left-first")).toBe(localB);
    // One click into the right pane: the keys, the status bar and the session row follow it.
    await page.locator('[data-pane="right"] .xterm-screen').click();
    expect(await typeAndCheck(bound, "right-pane")).toBe(remote);
    // Read once the keys arrived, long after the click was drawn; soft, so that a page that
    // fails here still shows where the keys went next.
    expect.soft(await status()).toContain("127.0.0.1");
    expect.soft(await marked()).toStrictEqual([remote]);
    // A click on another tab: that tab's terminal has the keys, not the right pane's.
    await page.locator(`[data-tab="terminal-${localA}"]`).click();
    expect(await typeAndCheck(bound, "tab-click")).toBe(localA);
    expect.soft(await status()).not.toContain("127.0.0.1");
    expect.soft(await marked()).toStrictEqual([localA]);
    // The right pane again, then Ctrl+\ ends the split: the tab's terminal has the keys.
    await page.locator('[data-pane="right"] .xterm-screen').click();
    expect(await typeAndCheck(bound, "right-again")).toBe(remote);
    await page.keyboard.press("Control+\\");
    await expect.poll(() => page.locator("[data-pane]").count()).toBe(0);
    expect(await typeAndCheck(bound, "after-split")).toBe(localA);
  }, 120_000);
});
