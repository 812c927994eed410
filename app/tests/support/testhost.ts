// A quorvel-testhost child for one test file: its own HOME, XDG folders and
// data, one JSON request per line in, one reply or event per line out.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { repoRoot, testHostPath } from "./paths";

export interface HostReply {
  id: number;
  ok: boolean;
  value?: unknown;
  error?: string;
}

export interface HostEvent {
  event: string;
  window: string | null;
  payload: unknown;
}

export type HostLine = ({ kind: "reply" } & HostReply) | ({ kind: "event" } & HostEvent);

export interface TestHostOptions {
  // Run inside its own session bus with an unlocked gnome-keyring.
  keyring?: boolean;
  env?: Record<string, string>;
  args?: string[];
}

export class TestHost {
  readonly home: string;
  readonly root: string;
  private child: ChildProcessWithoutNullStreams;
  private nextId = 1;
  private waiting = new Map<number, (r: HostReply) => void>();
  private lineListeners = new Set<(line: HostLine) => void>();
  private stderrTail = "";
  private exited: Promise<number | null>;
  private exitCode: number | null | undefined;

  private constructor(root: string, options: TestHostOptions) {
    this.root = root;
    this.home = join(root, "home");
    const dirs = {
      XDG_CONFIG_HOME: join(root, "config"),
      XDG_DATA_HOME: join(root, "data"),
      XDG_CACHE_HOME: join(root, "cache"),
      XDG_STATE_HOME: join(root, "state"),
      XDG_RUNTIME_DIR: join(root, "run"),
    };
    for (const d of [this.home, ...Object.values(dirs)]) mkdirSync(d, { recursive: true, mode: 0o700 });
    const env: Record<string, string> = {
      PATH: process.env.PATH ?? "/usr/bin:/bin",
      LANG: "C.UTF-8",
      LC_ALL: "C.UTF-8",
      TERM: "xterm-256color",
      SHELL: "/bin/bash",
      HOME: this.home,
      USER: process.env.USER ?? "root",
      ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? "detect_leaks=1:abort_on_error=0",
      UBSAN_OPTIONS: process.env.UBSAN_OPTIONS ?? "print_stacktrace=1:halt_on_error=1",
      ...dirs,
      ...options.env,
    };
    const exe = testHostPath();
    const argv = options.keyring
      ? ["dbus-run-session", "--", resolve(repoRoot, "scripts/lib/with-keyring"), exe, ...(options.args ?? [])]
      : [exe, ...(options.args ?? [])];
    this.child = spawn(argv[0], argv.slice(1), { env, cwd: this.home, stdio: ["pipe", "pipe", "pipe"] });
    this.exited = new Promise((done) =>
      this.child.on("exit", (code) => {
        this.exitCode = code;
        for (const [, w] of this.waiting) w({ id: -1, ok: false, error: `test host exited (${code}): ${this.stderrTail}` });
        this.waiting.clear();
        done(code);
      }),
    );
    this.child.stderr.setEncoding("utf8");
    this.child.stderr.on("data", (s: string) => {
      this.stderrTail = (this.stderrTail + s).slice(-8000);
    });
    const lines = createInterface({ input: this.child.stdout, crlfDelay: Infinity });
    lines.on("line", (text) => this.onLine(text));
  }

  static async start(options: TestHostOptions = {}): Promise<TestHost> {
    const root = mkdtempSync(join(tmpdir(), "quorvel-page-host-"));
    const host = new TestHost(root, options);
    // The first answer proves the host is up (and the keyring, when asked for).
    const info = await host.request("get_app_info", {});
    if (!info.ok) throw new Error(`test host did not start: ${info.error}`);
    return host;
  }

  get stderr(): string {
    return this.stderrTail;
  }

  private onLine(text: string) {
    let msg: Record<string, unknown>;
    try {
      msg = JSON.parse(text) as Record<string, unknown>;
    } catch {
      throw new Error(`test host wrote a line that is not JSON: ${text.slice(0, 200)}`);
    }
    let line: HostLine;
    if (typeof msg.event === "string") {
      line = { kind: "event", event: msg.event, window: (msg.window as string | null) ?? null, payload: msg.payload };
    } else {
      line = { kind: "reply", ...(msg as unknown as HostReply) };
      const w = this.waiting.get(line.id);
      if (w) {
        this.waiting.delete(line.id);
        w(line);
      }
    }
    for (const l of this.lineListeners) l(line);
  }

  // Every line in the order the host wrote it (replies and events alike).
  onLines(listener: (line: HostLine) => void): () => void {
    this.lineListeners.add(listener);
    return () => this.lineListeners.delete(listener);
  }

  // Settles once a session's output has carried `marker` (across chunks too), whichever
  // session it came from.
  outputSeen(marker: string): Promise<void> {
    return new Promise((resolve) => {
      let tail = "";
      const stop = this.onLines((line) => {
        if (line.kind !== "event" || line.event !== "session:output") return;
        tail = (tail + Buffer.from((line.payload as { data: number[] }).data).toString("latin1")).slice(-(marker.length + 64));
        if (!tail.includes(marker)) return;
        stop();
        resolve();
      });
    });
  }

  // Sends a request; the reply also goes to the line listeners, in order.
  send(cmd: string, args: unknown, window = "main"): number {
    if (this.exitCode !== undefined) throw new Error(`test host has exited (${this.exitCode}): ${this.stderrTail}`);
    const id = this.nextId++;
    this.child.stdin.write(JSON.stringify({ id, cmd, args: args ?? {}, window }) + "\n");
    return id;
  }

  request(cmd: string, args: unknown = {}, window = "main"): Promise<HostReply> {
    return new Promise((resolveReply) => {
      const id = this.send(cmd, args, window);
      this.waiting.set(id, resolveReply);
    });
  }

  // The command's value, or an Error with the host's message.
  async call<T = unknown>(cmd: string, args: unknown = {}, window = "main"): Promise<T> {
    const r = await this.request(cmd, args, window);
    if (!r.ok) throw new Error(`${cmd}: ${r.error}`);
    return r.value as T;
  }

  // Closes every session the host lists.
  async closeSessions(): Promise<void> {
    const listed = (await this.request("list_sessions")).value as { id: string }[] | undefined;
    for (const s of listed ?? []) await this.request("close_session", { sessionId: s.id });
  }

  // Ends the host by closing its input; kills it if it does not go.
  async stop(): Promise<void> {
    if (this.exitCode === undefined) {
      this.child.stdin.end();
      const timer = setTimeout(() => this.child.kill("SIGKILL"), 10_000);
      await this.exited;
      clearTimeout(timer);
    }
    rmSync(this.root, { recursive: true, force: true });
  }
}
