// OpenSSH's sshd on loopback for page tests: its own config, host key and
// authorized keys, and the shared test account the C++ fixture also uses.
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { repoRoot } from "./paths";
import { holdPort, type PortHold } from "./ports";

export const SSH_USER = "quorvel-test";
export const SSH_PASSWORD = "quorvel-test-pw-5e1";
export const KEY_PASSPHRASE = "correct horse";

const SSHD = "/usr/sbin/sshd";

function run(argv: string[], input = ""): string {
  const r = spawnSync(argv[0], argv.slice(1), { input, encoding: "utf8" });
  if (r.status !== 0) throw new Error(`${argv.join(" ")} failed: ${r.stderr || r.stdout || r.error}`);
  return r.stdout;
}

// Why sshd cannot run here, or undefined when it can.
export function sshdUnavailable(): string | undefined {
  if (process.getuid?.() !== 0) return "sshd fixture needs root";
  if (!existsSync(SSHD)) return `${SSHD} not installed`;
  return undefined;
}

const TEST_ACCOUNT = join(repoRoot, "scripts", "lib", "test-account");

// The test account and its home, made if they are not there (the same script as the C++
// fixture's and the set-up's), with the password set; the home's path. A test that puts
// files in the home calls this before it does, whether or not its sshd has started yet.
export function testAccountHome(): string {
  run([TEST_ACCOUNT], `${SSH_PASSWORD}\n`);
  return run(["getent", "passwd", SSH_USER]).split(":")[5];
}

// Opens the new-connection dialog of the page, fills in the test account's password login
// on `port` and connects.
export async function connectThroughDialog(page: Page, port: number) {
  await page.getByRole("button", { name: "새 SSH 연결" }).click();
  const d = page.getByRole("dialog");
  await d.getByLabel("Host").fill("127.0.0.1");
  await d.getByLabel("Port").fill(String(port));
  await d.getByLabel("Username").fill(SSH_USER);
  await d.getByLabel("Password").fill(SSH_PASSWORD);
  await d.getByRole("button", { name: "Connect" }).click();
}

export class Sshd {
  readonly dir: string;
  port = 0;
  private proc: ChildProcess | undefined;
  // sshd listens with SO_REUSEADDR on the port held for it: no one can take it in between.
  private hold: PortHold | undefined;

  private constructor(dir: string) {
    this.dir = dir;
  }

  // Client keys: plain ed25519 and ed25519 under KEY_PASSPHRASE, both authorized.
  get keyFile(): string {
    return join(this.dir, "id_ed25519");
  }
  get encryptedKeyFile(): string {
    return join(this.dir, "id_ed25519_encrypted");
  }
  get log(): string {
    return existsSync(join(this.dir, "sshd.log")) ? readFileSync(join(this.dir, "sshd.log"), "utf8") : "";
  }

  static async start(extraConfig: string[] = []): Promise<Sshd> {
    const why = sshdUnavailable();
    if (why) throw new Error(why);
    testAccountHome();
    const s = new Sshd(mkdtempSync(join(tmpdir(), "quorvel-page-sshd-")));
    chmodSync(s.dir, 0o755);
    const keygen = (path: string, pass: string) =>
      run(["ssh-keygen", "-q", "-t", "ed25519", "-N", pass, "-C", "quorvel-test", "-f", path]);
    keygen(join(s.dir, "ssh_host_ed25519_key"), "");
    keygen(s.keyFile, "");
    keygen(s.encryptedKeyFile, KEY_PASSPHRASE);
    const authorized = [s.keyFile, s.encryptedKeyFile].map((k) => readFileSync(`${k}.pub`, "utf8")).join("");
    writeFileSync(join(s.dir, "authorized_keys"), authorized, { mode: 0o644 });
    s.hold = await holdPort();
    s.port = s.hold.port;
    const cfg = [
      `Port ${s.port}`,
      "ListenAddress 127.0.0.1",
      `HostKey ${join(s.dir, "ssh_host_ed25519_key")}`,
      `PidFile ${join(s.dir, "sshd.pid")}`,
      `AuthorizedKeysFile ${join(s.dir, "authorized_keys")}`,
      "UsePAM no",
      "PasswordAuthentication yes",
      "KbdInteractiveAuthentication no",
      "PubkeyAuthentication yes",
      "PermitRootLogin no",
      "StrictModes no",
      `AllowUsers ${SSH_USER}`,
      "AllowTcpForwarding yes",
      "PermitTTY yes",
      "X11Forwarding no",
      "PrintMotd no",
      "PrintLastLog no",
      "UseDNS no",
      "MaxStartups 100:30:200",
      "LogLevel VERBOSE",
      ...extraConfig,
    ].join("\n");
    writeFileSync(join(s.dir, "sshd_config"), cfg + "\n", { mode: 0o600 });
    if (await s.spawn()) return s;
    const log = s.log;
    s.stop();
    throw new Error(`sshd did not start: ${log}`);
  }

  private spawn(): Promise<boolean> {
    const logPath = join(this.dir, "sshd.log");
    writeFileSync(logPath, "");
    const proc = spawn(SSHD, ["-D", "-E", logPath, "-f", join(this.dir, "sshd_config")], { stdio: "ignore" });
    this.proc = proc;
    return new Promise((resolve) => {
      const deadline = Date.now() + 30_000;
      const poll = () => {
        if (this.log.includes("Server listening")) return resolve(true);
        if (proc.exitCode !== null || Date.now() > deadline) {
          proc.kill("SIGKILL");
          return resolve(false);
        }
        setTimeout(poll, 20);
      };
      poll();
    });
  }

  // The per-connection sshd processes (children of the listener).
  connectionPids(): number[] {
    const pid = this.proc?.pid;
    if (!pid) return [];
    const out: number[] = [];
    for (const task of readdirSync(`/proc/${pid}/task`)) {
      const kids = readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim();
      if (kids) out.push(...kids.split(/\s+/).map(Number));
    }
    return out;
  }

  // Kills the processes serving the open connections; the listener stays.
  killConnections(): number {
    const pids = this.connectionPids();
    for (const p of pids) {
      try {
        process.kill(p, "SIGKILL");
      } catch {
        // already gone
      }
    }
    return pids.length;
  }

  stop() {
    this.proc?.kill("SIGKILL");
    this.proc = undefined;
    void this.hold?.release();
    this.hold = undefined;
    rmSync(this.dir, { recursive: true, force: true });
  }
}
