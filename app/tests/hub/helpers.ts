// Peers for the hub's page tests: server-everything, an SDK agent of the
// relay, local shells with their relay token and SSH sessions.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import type { Page } from "playwright-core";
import { repoRoot } from "../support/paths";
import { SSH_PASSWORD, SSH_USER, type Sshd } from "../support/sshd";
import type { PageHarness } from "../support/page-harness";
import type { TestHost } from "../support/testhost";

export const NODE_DIR = resolve(repoRoot, "core/tests/fixtures/node");
export const EVERYTHING = join(NODE_DIR, "node_modules/@modelcontextprotocol/server-everything/dist/index.js");

export const everythingConfig = (id: string, name = "Everything") => ({
  id,
  name,
  transport: { type: "stdio" },
  command: "node",
  args: [EVERYTHING, "stdio"],
});

type AgentLine = Record<string, unknown> & { tag?: number; op?: string; ok?: boolean };

// The SDK's client over the relay's streamable HTTP endpoint, holding a session token.
export class Agent {
  private child: ChildProcessWithoutNullStreams;
  private lines: AgentLine[] = [];
  private waiters: (() => void)[] = [];
  private tag = 0;

  constructor(port: number, token: string) {
    this.child = spawn("node", [join(NODE_DIR, "relay_agent.mjs")], {
      env: { ...process.env, RELAY_URL: `http://127.0.0.1:${port}/mcp`, RELAY_TOKEN: token },
    });
    createInterface({ input: this.child.stdout }).on("line", (l) => {
      this.lines.push(JSON.parse(l) as AgentLine);
      for (const w of this.waiters.splice(0)) w();
    });
  }

  private async take(match: (l: AgentLine) => boolean, timeoutMs = 30_000): Promise<AgentLine> {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const i = this.lines.findIndex(match);
      if (i >= 0) return this.lines.splice(i, 1)[0];
      if (Date.now() > end) throw new Error("agent gave no answer; it said: " + JSON.stringify(this.lines));
      await new Promise<void>((r) => {
        this.waiters.push(r);
        setTimeout(r, 200);
      });
    }
  }

  connected = () => this.take((l) => l.op === "connected" || l.op === "connect_failed");

  // Sends a command; the answer is awaited separately.
  send(op: string, extra: Record<string, unknown> = {}): () => Promise<AgentLine> {
    const tag = ++this.tag;
    this.child.stdin.write(JSON.stringify({ tag, op, ...extra }) + "\n");
    return () => this.take((l) => l.tag === tag);
  }

  // An answer that has arrived already, or undefined.
  peek = () => this.lines.find((l) => l.tag !== undefined);

  close() {
    this.child.stdin.end();
    this.child.kill();
  }
}

// Writes a line into a session's shell through the host.
export const typeInto = (host: TestHost, sessionId: string, text: string) =>
  host.call("session_write", { sessionId, data: [...Buffer.from(text)] });

// The relay token a local shell got, read back from a file it wrote.
export async function tokenOf(host: TestHost, sessionId: string, name: string): Promise<string> {
  const file = join(host.home, name);
  await typeInto(host, sessionId, `printf %s "$QUORVEL_MCP_TOKEN" > '${file}.part' && mv '${file}.part' '${file}'\n`);
  for (const end = Date.now() + 15_000; !existsSync(file); ) {
    if (Date.now() > end) throw new Error("the shell wrote no token file");
    await new Promise((r) => setTimeout(r, 100));
  }
  return readFileSync(file, "utf8");
}

// The relay started, a local shell opened while it runs (so it gets its token), an SDK
// agent connected with that token, and the page open with the shell's view attached.
export async function agentWithPage(h: PageHarness) {
  const port = await h.host.call<number>("mcp_start_relay");
  const session = await h.host.call<string>("create_local_session", { request: { cols: 80, rows: 24 } });
  const agent = new Agent(port, await tokenOf(h.host, session, "agent-token"));
  const connected = await agent.connected();
  if (connected.op !== "connected") throw new Error(`the agent did not connect: ${JSON.stringify(connected)}`);
  const bound = await h.open();
  await bound.page.locator(`[data-terminal="${session}"]`).waitFor({ state: "attached" });
  return { session, agent, bound };
}

export const sshSession = (host: TestHost, sshd: Sshd) =>
  host.call<string>("create_session", {
    request: { host: "127.0.0.1", port: sshd.port, username: SSH_USER, auth: { type: "password", password: SSH_PASSWORD }, cols: 100, rows: 30 },
  });

// An SSH session, and a page with the port forwarding panel open.
export async function sshSessionWithPortsPanel(h: PageHarness, sshd: Sshd) {
  const session = await sshSession(h.host, sshd);
  const bound = await h.open();
  await bound.page.locator('button[aria-pressed][aria-label="포트 포워딩"]').click();
  await bound.page.locator('[data-panel="ports"]').waitFor();
  return { session, bound, page: bound.page };
}

export async function openPanel(page: Page, label: string) {
  const button = page.locator(`button[aria-pressed][aria-label="${label}"]`);
  if ((await button.getAttribute("aria-pressed")) !== "true") await button.click();
}

// Both themes of what the page shows now.
export async function screenshotsBothThemes(page: Page, name: string, save: (p: Page, n: string) => Promise<string>) {
  for (const theme of ["dark", "light"]) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await page.waitForTimeout(400);
    await save(page, `${name}-${theme}`);
  }
  await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
}
