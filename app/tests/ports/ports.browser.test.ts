// Port forwarding in Chromium against the real back end and sshd: a server
// started in an SSH tab is detected, forwarded, opened and closed; rules go
// into the profile; the dialog's three policies.
import { chmodSync, existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { saveScreenshot, type BoundPage } from "../support/browser";
import { usePageHarness } from "../support/page-harness";
import { holdPort } from "../support/ports";
import { SSH_USER, Sshd, sshdUnavailable } from "../support/sshd";
import { screenshotsBothThemes, sshSessionWithPortsPanel, typeInto } from "../hub/helpers";
import { accepts } from "../hub/net";

const skip = sshdUnavailable() !== undefined;
let sshd: Sshd;
let bound: BoundPage;
let page: Page;
let session: string;
let opened: string;
let target: Server;
let bin: string; // the stand-in opener's folder, first on the host's PATH

beforeAll(async () => {
  if (skip) return;
  // The system's opener, replaced by one that records what it was handed.
  bin = mkdtempSync(join(tmpdir(), "quorvel-opener-"));
  opened = join(bin, "opened.txt");
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(join(bin, "xdg-open"), 0o755);
  sshd = await Sshd.start();
  // A second web server for the dialog's forwards, reached from the remote side.
  target = createServer((_req, res) => res.end("target"));
  await new Promise<void>((r) => target.listen(0, "127.0.0.1", r));
}, 60_000);

// Registered before the harness: these stop after the host has.
afterAll(() => {
  sshd?.stop();
  target?.close();
});

const h = usePageHarness({ skip, host: () => ({ env: { PATH: `${bin}:${process.env.PATH ?? "/usr/bin:/bin"}` } }) });

beforeAll(async () => {
  if (skip) return;
  ({ session, bound, page } = await sshSessionWithPortsPanel(h, sshd));
}, 120_000);

afterAll(async () => {
  if (skip) return;
  await typeInto(h.host, session, "\x03").catch(() => {});
}, 60_000);

const get = async (port: number) => (await fetch(`http://127.0.0.1:${port}/`)).status;
const forwardRows = () => page.locator("[data-forward]");
const localPortOf = async (row: ReturnType<Page["locator"]>) => Number(/^:(\d+)/.exec((await row.locator("[data-forward-ports]").textContent())!)![1]);

describe.skipIf(skip)("port forwarding", () => {
  it("a server started in the SSH tab is detected, forwarded, opened in the browser and closed", async () => {
    expect(await page.getByText("활성 포워드 없음").isVisible()).toBe(true);
    // On a port the system picks: a fixed one may be taken by another run on this machine.
    const output = sessionOutput(session);
    await typeInto(h.host, session, "python3 -m http.server 0 --bind 127.0.0.1\n");
    const port = Number((await output.next(/Serving HTTP on 127\.0\.0\.1 port (\d+) /))[1]);
    const detected = page.locator(`[data-detected="${port}"]`);
    await detected.waitFor({ timeout: 20_000 });
    expect(await page.getByText("감지된 포트").isVisible()).toBe(true);
    await screenshotsBothThemes(page, "ports-detected", saveScreenshot);

    await detected.getByRole("button", { name: `${port} 포워딩` }).click();
    // Forwarding dismisses the row at once, for good.
    await detected.waitFor({ state: "detached" });
    const row = forwardRows().first();
    await row.waitFor({ timeout: 15_000 });
    const local = await localPortOf(row);
    expect(await row.locator("[data-forward-ports]").textContent()).toBe(`:${local} → :${port}`);
    expect(await page.getByText("활성 포워드 (1)").isVisible()).toBe(true);
    expect(await get(local)).toBe(200);
    const call = bound.calls.find((c) => c.cmd === "create_forward")!;
    expect(call.args).toStrictEqual({ sessionId: session, localPort: port, remoteHost: "127.0.0.1", remotePort: port });
    await screenshotsBothThemes(page, "ports-forwarded", saveScreenshot);

    await row.getByRole("button", { name: "브라우저 열기" }).click();
    await expect.poll(() => (existsSync(opened) ? readFileSync(opened, "utf8") : "")).toBe(`http://127.0.0.1:${local}\n`);

    await row.getByRole("button", { name: "닫기" }).click();
    await row.waitFor({ state: "detached" });
    await expect.poll(() => accepts(local)).toBe(false);
    expect(await page.getByText("활성 포워드 없음").isVisible()).toBe(true);
    // The same port announced again is not offered again. The server's line is printed,
    // not served: the port is free again now and may already be another program's.
    await typeInto(h.host, session, "\x03");
    await typeInto(h.host, session, `printf 'Serving HTTP on 127.0.0.1 port %s (http://127.0.0.1:%s/) ...\\n' ${port} ${port}\n`);
    await output.next(new RegExp(`Serving HTTP on 127\\.0\\.0\\.1 port ${port} \\(http://127\\.0\\.0\\.1:${port}/\\)`));
    // What the host sent with that output has reached the page.
    await bound.settle();
    expect(await page.locator("[data-detected]").count()).toBe(0);
    output.stop();
  }, 150_000);

  it("the dialog forwards with each policy, and the rules go into the matching profile", async () => {
    const remotePort = (target.address() as AddressInfo).port;
    const made: number[] = [];
    for (const [policy, label] of [
      ["exact", "Exact (지정 포트만)"],
      ["fallback_next", "Fallback Next (충돌 시 +1)"],
      ["random_ephemeral", "Random (OS 할당)"],
    ] as const) {
      const before = await forwardRows().count();
      await page.getByRole("button", { name: "포트 포워드" }).click();
      const d = page.getByRole("dialog", { name: "Port Forward" });
      const choice = d.getByLabel("대상 세션");
      expect(await choice.inputValue()).toBe(session);
      expect(await choice.locator("option:checked").textContent()).toBe(`${SSH_USER}@127.0.0.1:${sshd.port} (활성)`);
      if (made.length === 0) {
        expect(await d.getByLabel("Local Port").inputValue()).toBe("8080");
        expect(await d.getByLabel("Remote Host").inputValue()).toBe("127.0.0.1");
        expect(await d.getByLabel("Remote Port").inputValue()).toBe("80");
        expect(await d.getByLabel("Policy").inputValue()).toBe("fallback_next");
      }
      // Held until the forward listens on it (with SO_REUSEADDR): no one else takes it.
      const hold = await holdPort();
      const wanted = hold.port;
      await d.getByLabel("Local Port").fill(String(wanted));
      await d.getByLabel("Remote Port").fill(String(remotePort));
      await d.getByLabel("Policy").selectOption({ label });
      if (made.length === 0) await screenshotsBothThemes(page, "ports-dialog", saveScreenshot);
      await d.getByRole("button", { name: "Forward" }).click();
      await d.waitFor({ state: "detached" });
      await expect.poll(() => forwardRows().count()).toBe(before + 1);
      const local = await localPortOf(forwardRows().last());
      await hold.release();
      expect(bound.calls.filter((c) => c.cmd === "create_forward").at(-1)!.args).toMatchObject({ localPort: wanted, remotePort, policy });
      if (policy !== "random_ephemeral") expect(local).toBe(wanted);
      expect(await (await fetch(`http://127.0.0.1:${local}/`)).text()).toBe("target");
      made.push(local);
    }

    // Saving puts the session's active forwards into a new profile of the session.
    const group = page.locator(`[data-forward-group="${session}"]`);
    expect(await group.locator("[data-group-label]").textContent()).toBe(`${SSH_USER}@127.0.0.1`);
    await group.getByRole("button", { name: "프로필에 포워딩 규칙 저장" }).click();
    const profileOf = async () =>
      (await h.host.call<{ host: string; port: number; username: string; name: string; auth_type: string; auto_forwards: unknown[] }[]>("list_profiles")).filter(
        (p) => p.host === "127.0.0.1" && p.port === sshd.port,
      );
    await expect.poll(async () => (await profileOf()).length).toBe(1);
    const [profile] = await profileOf();
    expect(profile).toMatchObject({ name: `${SSH_USER}@127.0.0.1`, username: SSH_USER, auth_type: "password" });
    expect(profile.auto_forwards).toStrictEqual(made.map((l) => ({ local_port: l, remote_host: "127.0.0.1", remote_port: remotePort })));

    // Saving again with one forward fewer replaces that profile's list.
    await forwardRows().first().getByRole("button", { name: "닫기" }).click();
    await expect.poll(() => forwardRows().count()).toBe(2);
    await group.getByRole("button", { name: "프로필에 포워딩 규칙 저장" }).click();
    await expect.poll(async () => (await profileOf())[0]?.auto_forwards.length).toBe(2);
    expect((await profileOf()).length).toBe(1);
  }, 150_000);
});

// What a session prints from now on; `next` waits for a match in what came after the
// previous match.
function sessionOutput(sessionId: string) {
  let text = "";
  let from = 0;
  const stop = h.host.onLines((l) => {
    if (l.kind !== "event" || l.event !== "session:output") return;
    const p = l.payload as { session_id: string; data: number[] };
    if (p.session_id === sessionId) text += Buffer.from(p.data).toString("utf8");
  });
  return {
    async next(re: RegExp): Promise<RegExpExecArray> {
      await expect.poll(() => text.slice(from), { timeout: 20_000 }).toMatch(re);
      const m = re.exec(text.slice(from))!;
      from += m.index + m[0].length;
      return m;
    },
    stop,
  };
}
