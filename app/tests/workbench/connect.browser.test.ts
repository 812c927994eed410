// The connection UI in Chromium against the real back end, a real sshd and
// the keychain (gnome-keyring in its own session bus).
import { chmodSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { saveScreenshot, type BoundPage } from "../support/browser";
import { usePageHarness } from "../support/page-harness";
import { KEY_PASSPHRASE, SSH_PASSWORD, SSH_USER, Sshd, sshdUnavailable } from "../support/sshd";

const skip = sshdUnavailable();
let sshd: Sshd;
let bound: BoundPage | undefined;
const HOST = "127.0.0.1";
const SUCCESS = `${SSH_USER}@${HOST} 연결 성공`;

// Registered before the harness: sshd stops after the host.
beforeAll(async () => {
  if (!skip) sshd = await Sshd.start();
}, 60_000);
afterAll(() => sshd?.stop());

const h = usePageHarness({ skip: !!skip, host: { keyring: true }, closeSessions: true, startTimeout: 90_000 });

async function open() {
  bound = await h.open();
  return bound.page;
}

const dialog = (page: Page) => page.getByRole("dialog");
const notices = (page: Page) => page.locator("[data-notice-text]").allTextContents();
const creates = () =>
  bound!.calls.filter((c) => c.cmd === "create_session").map((c) => (c.args as { request: Record<string, unknown> }).request);

// Opens the new-connection dialog on the fixture's host, port and user.
async function newConnection(page: Page, port = String(sshd.port)) {
  await page.getByRole("button", { name: "새 SSH 연결" }).click();
  const d = dialog(page);
  await d.getByLabel("Host").fill(HOST);
  await d.getByLabel("Port").fill(port);
  await d.getByLabel("Username").fill(SSH_USER);
}

async function expectConnected(page: Page, tabs: number) {
  await expect.poll(() => notices(page), { timeout: 30_000 }).toContain(SUCCESS);
  await expect.poll(() => page.locator("[data-tab]").count()).toBe(tabs);
}

// A process and everything below it, parents first.
function descendants(pid: number): number[] {
  const out = [pid];
  try {
    for (const task of readdirSync(`/proc/${pid}/task`)) {
      const kids = readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim();
      if (kids) for (const k of kids.split(/\s+/)) out.push(...descendants(Number(k)));
    }
  } catch {
    // gone meanwhile
  }
  return out;
}

// A host that greets before the login's command has answered: the view is made only
// after that answer, so what it prints first is what a view that listens late loses.
let greeter: Sshd | undefined;
const GREETING = "welcome-42";

// A login that prints 205 lines of 2,000 characters (410 KB) before its prompt, as a long
// banner and message of the day do, each line numbered at its start.
let talker: Sshd | undefined;
const loginDir = mkdtempSync(join(tmpdir(), "quorvel-login-"));
const LOGIN_LINES = 205;
const LOGIN_WIDTH = 2000;
const loginLine = (n: number) => `login-${String(n).padStart(3, "0")} `.padEnd(LOGIN_WIDTH, String.fromCharCode(97 + (n % 26)));

describe.skipIf(skip)("connection dialog and sessions", () => {
  beforeAll(async () => {
    greeter = await Sshd.start(["ForceCommand printf 'welcome-%s\\n' 42; exec /bin/sh -i"]);
    const script = join(loginDir, "long-login");
    const text = Array.from({ length: LOGIN_LINES }, (_, i) => loginLine(i + 1) + "\n").join("") + "login-end\n";
    writeFileSync(join(loginDir, "motd"), text);
    writeFileSync(script, `#!/bin/sh\ncat '${join(loginDir, "motd")}'\nexec /bin/sh -i\n`);
    chmodSync(loginDir, 0o755);
    chmodSync(script, 0o755);
    talker = await Sshd.start([`ForceCommand ${script}`]);
  }, 60_000);
  afterAll(() => {
    greeter?.stop();
    talker?.stop();
    rmSync(loginDir, { recursive: true, force: true });
  });

  it("a new SSH terminal shows what the host printed before its view existed", async () => {
    const page = await open();
    await newConnection(page, String(greeter!.port));
    await dialog(page).getByLabel("Password").fill(SSH_PASSWORD);
    await dialog(page).getByRole("button", { name: "Connect" }).click();
    await expectConnected(page, 1);
    // Nothing typed: the greeting is on the screen, as its search finds it.
    await page.locator("[data-terminal-session]").first().click();
    await page.keyboard.press("Control+F");
    const bar = page.locator("[data-terminal-search]").first();
    await bar.locator("input").fill(GREETING);
    await bar.locator("input").press("Enter");
    await expect.poll(() => bar.locator(".qv-term-count").getAttribute("data-empty"), { timeout: 10_000 }).toBe("false");
    expect(bound!.calls.some((c) => c.cmd === "session_write")).toBe(false);
    await saveScreenshot(page, "ssh-first-output-dark");
  }, 60_000);

  it("a login that prints 410 KB before its view exists opens its tab with its first line", async () => {
    // The connect's answer, and with it the view, waits until the whole login has come.
    const ended = h.host.outputSeen("login-end");
    bound = await h.open({ delayReply: (cmd) => (cmd === "create_session" ? ended : 0) });
    const page = bound.page;
    await newConnection(page, String(talker!.port));
    await dialog(page).getByLabel("Password").fill(SSH_PASSWORD);
    await dialog(page).getByRole("button", { name: "Connect" }).click();
    await ended;
    await expectConnected(page, 1);
    // The first line, the last and the prompt's end marker, found in the view's buffer and
    // scrolled onto the screen by its search.
    const term = page.locator("[data-terminal-session]").first();
    await term.click();
    await page.keyboard.press("Control+F");
    const bar = page.locator("[data-terminal-search]").first();
    const input = bar.locator("input");
    const count = () => bar.locator(".qv-term-count").textContent();
    // Each search after one that found nothing, so a count is never the one before.
    const found = async (text: string) => {
      await input.fill("no-such-text-zq");
      await input.press("Enter");
      await expect.poll(count).toBe("0/0");
      await input.fill(text);
      await input.press("Enter");
      await expect.poll(count, { timeout: 10_000 }).not.toBe("0/0");
      return count();
    };
    expect(await found("login-end")).toBe("1/1");
    expect(await found(loginLine(LOGIN_LINES).slice(0, 24))).toBe("1/1");
    expect(await found(loginLine(1).slice(0, 24))).toBe("1/1");
    await saveScreenshot(page, "ssh-long-login-first-line-dark");
    expect(bound.calls.some((c) => c.cmd === "session_write")).toBe(false);
  }, 90_000);

  it("a password connect opens a tab labelled user@host", async () => {
    const page = await open();
    await newConnection(page);
    expect(await dialog(page).getByRole("heading").textContent()).toBe("New SSH Connection");
    await dialog(page).getByLabel("Password").fill(SSH_PASSWORD);
    await saveScreenshot(page, "connection-dialog-dark");
    await dialog(page).getByRole("button", { name: "Connect" }).click();
    await expectConnected(page, 1);
    expect(await page.locator("[data-tab-label]").allTextContents()).toStrictEqual([`${SSH_USER}@${HOST}`]);
    // No profile was asked for, so none was saved.
    expect(bound!.calls.some((c) => c.cmd === "save_profile")).toBe(false);
    const size = creates()[0];
    expect(size.cols as number).toBeGreaterThanOrEqual(40);
    expect(size.rows as number).toBeGreaterThanOrEqual(10);
  }, 60_000);

  it("a bad password shows the back end's failure and opens no tab", async () => {
    const page = await open();
    await newConnection(page);
    await dialog(page).getByLabel("Password").fill("wrong-password");
    await dialog(page).getByRole("button", { name: "Connect" }).click();
    await expect.poll(() => page.locator('[data-notice="error"]').count(), { timeout: 30_000 }).toBe(1);
    expect((await notices(page))[0].startsWith("연결 실패: ")).toBe(true);
    expect(await page.locator("[data-tab]").count()).toBe(0);
  }, 60_000);

  it("after a failed connect the keys go back to the terminal in front", async () => {
    const page = await open();
    await page.getByRole("button", { name: "새 로컬 터미널" }).click();
    await expect.poll(() => page.locator("[data-terminal] .xterm").count(), { timeout: 15_000 }).toBe(1);
    await newConnection(page, "1");
    await dialog(page).getByLabel("Password").fill(SSH_PASSWORD);
    await dialog(page).getByRole("button", { name: "Connect" }).click();
    await expect.poll(() => bound!.log.filter((l) => l === "←create_session").length, { timeout: 30_000 }).toBe(1);
    await expect.poll(() => page.evaluate(() => !!document.activeElement?.closest("[data-terminal-session]"))).toBe(true);
    const writes = () => bound!.calls.filter((c) => c.cmd === "session_write").length;
    const before = writes();
    await page.keyboard.type("x");
    await expect.poll(writes).toBeGreaterThan(before);
  }, 60_000);

  // Keys typed while a connect is pending are held for the session it makes; a connect
  // that fails hands them to the terminal in front. Nothing is lost or sent twice.
  it.each([
    { outcome: "connects", port: () => String(sshd.port) },
    { outcome: "fails", port: () => "1" },
  ])("keys typed while a connect is pending go to the session it makes, or to the terminal in front when it $outcome", async ({ outcome, port }) => {
    // The connect's answer is held until the test has typed.
    let release!: () => void;
    const answered = new Promise<void>((r) => (release = r));
    bound = await h.open({ delayReply: (cmd) => (cmd === "create_session" ? answered : 0) });
    const page = bound.page;
    await page.getByRole("button", { name: "새 로컬 터미널" }).click();
    await expect.poll(() => page.locator("[data-terminal] .xterm").count(), { timeout: 15_000 }).toBe(1);
    const local = (await page.locator("[data-terminal]").getAttribute("data-terminal"))!;
    const holder = () => page.evaluate(() => document.activeElement?.closest("[data-terminal-session]")?.getAttribute("data-terminal-session") ?? null);
    await expect.poll(holder).toBe(local);
    await newConnection(page, port());
    await dialog(page).getByLabel("Password").fill(SSH_PASSWORD);
    await dialog(page).getByRole("button", { name: "Connect" }).click();
    await expect.poll(() => bound!.log.filter((l) => l === "→create_session").length).toBe(1);
    expect(await dialog(page).count()).toBe(0);
    expect(await page.evaluate(() => window.__quorvelTest!.keysTarget())).toBe("held");
    const writes = () => bound!.calls.filter((c) => c.cmd === "session_write");
    const typedInto = (id: string) =>
      Buffer.from(writes().filter((c) => c.args.sessionId === id).flatMap((c) => c.args.data as number[])).toString();
    await page.keyboard.type("while-pending");
    expect(typedInto(local)).toBe("");
    release();
    if (outcome === "connects") await expectConnected(page, 2);
    else await expect.poll(() => bound!.log.filter((l) => l === "←create_session").length, { timeout: 30_000 }).toBe(1);
    const front = (await page.locator('[role="tab"][aria-selected="true"]').getAttribute("data-tab"))!.replace(/^terminal-/, "");
    expect(front === local).toBe(outcome === "fails");
    await expect.poll(() => typedInto(front), { timeout: 15_000 }).toBe("while-pending");
    await expect.poll(holder, { timeout: 15_000 }).toBe(front);
    // The next key follows them, to the same terminal.
    await page.keyboard.type("!");
    await expect.poll(() => typedInto(front)).toBe("while-pending!");
    expect(writes().every((c) => c.args.sessionId === front)).toBe(true);
  }, 60_000);

  it("failed connects leave no tab, now or at a later listing; the session that connects is the active tab", async () => {
    const page = await open();
    // A closed port fails at once, and the failure leaves the back end's list with its answer.
    const closed = 1;
    for (let i = 1; i <= 4; i++) {
      await newConnection(page, String(closed));
      await dialog(page).getByLabel("Password").fill(SSH_PASSWORD);
      await dialog(page).getByRole("button", { name: "Connect" }).click();
      // Answered (a failure): notices come and go, so the answers are counted.
      await expect.poll(() => bound!.log.filter((l) => l === "←create_session").length, { timeout: 30_000 }).toBe(i);
    }
    expect((await h.host.request("list_sessions")).value).toStrictEqual([]);
    await newConnection(page);
    await dialog(page).getByLabel("Password").fill(SSH_PASSWORD);
    await dialog(page).getByRole("button", { name: "Connect" }).click();
    await expectConnected(page, 1);
    const first = ((await h.host.request("list_sessions")).value as { id: string }[])[0].id;
    expect(await page.locator('[role="tab"][aria-selected="true"]').getAttribute("data-tab")).toBe("terminal-" + first);
    await expect.poll(() => page.locator("[data-status]").first().getAttribute("data-status")).toBe("연결됨");

    // A second one, closed again: the listing after the close brings back nothing that failed,
    // and the user is left on the first.
    await newConnection(page);
    await dialog(page).getByLabel("Password").fill(SSH_PASSWORD);
    await dialog(page).getByRole("button", { name: "Connect" }).click();
    await expect.poll(() => page.locator("[data-tab]").count(), { timeout: 30_000 }).toBe(2);
    const lists = bound!.log.filter((l) => l === "←list_sessions").length;
    await page.locator('[role="tab"][aria-selected="true"]').getByRole("button", { name: "탭 닫기" }).click();
    await expect.poll(() => page.locator("[data-tab]").count(), { timeout: 30_000 }).toBe(1);
    await expect.poll(() => bound!.log.filter((l) => l === "←list_sessions").length, { timeout: 30_000 }).toBeGreaterThan(lists);
    expect(await page.locator("[data-tab]").evaluateAll((ts) => ts.map((t) => t.getAttribute("data-tab")))).toStrictEqual([
      "terminal-" + first,
    ]);
    expect(await page.locator('[role="tab"][aria-selected="true"]').getAttribute("data-tab")).toBe("terminal-" + first);
  }, 90_000);

  it("a profile saved with its password reopens prefilled; another host clears the secret and none is sent", async () => {
    const page = await open();
    await newConnection(page);
    await dialog(page).getByLabel("Password").fill(SSH_PASSWORD);
    await dialog(page).getByText("Save as profile").click();
    await dialog(page).getByLabel("Profile name (e.g. Dev Server)").fill("  Test box ");
    await dialog(page).getByText("비밀번호 저장").click();
    await dialog(page).getByRole("button", { name: "Connect" }).click();
    await expectConnected(page, 1);
    expect(bound!.calls.filter((c) => c.cmd === "store_profile_credential")).toHaveLength(1);

    // The session list shows the profile; its play button opens the dialog prefilled.
    const row = page.locator("[data-panel=sessions]").getByText("Test box");
    await expect.poll(() => row.count()).toBe(1);
    await page.locator("[data-panel=sessions]").getByRole("button", { name: "연결", exact: true }).click();
    expect(await dialog(page).getByRole("heading").textContent()).toBe("Test box");
    const password = dialog(page).getByLabel("Password");
    await expect.poll(() => password.inputValue(), { timeout: 10_000 }).toBe(SSH_PASSWORD);
    expect(await dialog(page).getByLabel("Host").inputValue()).toBe(HOST);
    await saveScreenshot(page, "connection-dialog-prefilled-dark");

    // Pointing the dialog elsewhere drops the stored secret.
    await dialog(page).getByLabel("Host").fill("localhost");
    expect(await password.inputValue()).toBe("");
    await password.fill("typed-for-localhost");
    const storesBefore = bound!.calls.filter((c) => c.cmd === "store_profile_credential").length;
    await dialog(page).getByRole("button", { name: "Connect" }).click();
    await expect.poll(() => creates().length).toBe(2);
    await expect.poll(() => page.locator('[data-notice="error"]').count(), { timeout: 30_000 }).toBe(1);
    const sent = creates()[1];
    expect(sent.host).toBe("localhost");
    expect(sent.auth).toStrictEqual({ type: "password", password: "typed-for-localhost" });
    expect(bound!.calls.filter((c) => c.cmd === "store_profile_credential")).toHaveLength(storesBefore);
    // The profile still points at its own host and keeps its own secret.
    const profiles = (await h.host.request("list_profiles")).value as Record<string, unknown>[];
    expect(profiles.map((p) => [p.name, p.host, p.credential_stored])).toStrictEqual([["Test box", HOST, true]]);
    const stored = await h.host.request("get_profile_credential", { profileId: profiles[0].id, kind: "password" });
    expect(stored.value).toBe(SSH_PASSWORD);
    await h.host.request("delete_profile", { profileId: profiles[0].id });
  }, 90_000);

  it("a key file with a passphrase connects", async () => {
    const page = await open();
    await newConnection(page);
    await dialog(page).getByRole("radio", { name: "Key File" }).click();
    await dialog(page).getByLabel("Key file path (e.g. ~/.ssh/id_rsa)").fill(sshd.encryptedKeyFile);
    await dialog(page).getByLabel("Passphrase (선택사항)").fill(KEY_PASSPHRASE);
    await dialog(page).getByRole("button", { name: "Connect" }).click();
    await expectConnected(page, 1);
    expect(creates()[0].auth).toStrictEqual({ type: "key_file", path: sshd.encryptedKeyFile, passphrase: KEY_PASSPHRASE });
  }, 60_000);

  it("a killed connection reports the reconnect and its success; a reload lists the session again", async () => {
    const page = await open();
    await newConnection(page);
    await dialog(page).getByLabel("Password").fill(SSH_PASSWORD);
    await dialog(page).getByRole("button", { name: "Connect" }).click();
    await expectConnected(page, 1);
    await expect.poll(() => sshd.connectionPids().length, { timeout: 10_000 }).toBeGreaterThan(0);
    // The whole tree: the session's own process holds the socket too.
    const tree = sshd.connectionPids().flatMap(descendants);
    expect(tree.length).toBeGreaterThan(1);
    for (const pid of tree) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // ended with its parent
      }
    }
    await expect.poll(() => notices(page), { timeout: 30_000 }).toContain("연결이 끊어졌습니다. 재연결 중...");
    await expect.poll(() => notices(page), { timeout: 60_000 }).toContain("재연결 성공");
    await page.reload();
    await expect.poll(() => page.locator("[data-session]").count(), { timeout: 10_000 }).toBe(1);
    expect(await page.locator("[data-tab-label]").allTextContents()).toStrictEqual([`${SSH_USER}@${HOST}`]);
  }, 120_000);
});
