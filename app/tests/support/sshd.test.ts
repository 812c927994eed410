// The sshd helper: the test account logs in with its key, the encrypted key
// opens with its passphrase, and killing the connections ends a session
// while the listener stays.
import { spawn, spawnSync } from "node:child_process";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { KEY_PASSPHRASE, Sshd, sshdUnavailable, SSH_USER } from "./sshd";

const why = sshdUnavailable();
let sshd: Sshd;

const sshArgs = (s: Sshd, ...cmd: string[]) => [
  "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
  "-o", "LogLevel=ERROR", "-i", s.keyFile, "-p", String(s.port), `${SSH_USER}@127.0.0.1`, ...cmd,
];

describe.skipIf(why !== undefined)("sshd helper", { timeout: 60_000 }, () => {
  beforeAll(async () => {
    sshd = await Sshd.start();
  }, 60_000);
  afterAll(() => sshd?.stop());

  it("lets the test user in with the key and checks the passphrase of the other", () => {
    const r = spawnSync("ssh", sshArgs(sshd, "echo", "in-$((2+2))"), { encoding: "utf8" });
    expect(r.stdout.trim()).toBe("in-4");
    expect(spawnSync("ssh-keygen", ["-y", "-P", KEY_PASSPHRASE, "-f", sshd.encryptedKeyFile]).status).toBe(0);
    expect(spawnSync("ssh-keygen", ["-y", "-P", "wrong", "-f", sshd.encryptedKeyFile]).status).not.toBe(0);
  });

  it("kills open connections and still accepts new ones", async () => {
    const long = spawn("ssh", sshArgs(sshd, "sleep", "60"), { stdio: "ignore" });
    const ended = new Promise<number | null>((r) => long.on("exit", (c) => r(c)));
    await expect.poll(() => sshd.connectionPids().length, { timeout: 10_000 }).toBeGreaterThan(0);
    expect(sshd.killConnections()).toBeGreaterThan(0);
    expect(await ended).not.toBe(0);
    const again = spawnSync("ssh", sshArgs(sshd, "echo", "again"), { encoding: "utf8" });
    expect(again.stdout.trim()).toBe("again");
  });
});
