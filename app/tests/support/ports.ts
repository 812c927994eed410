// A loopback port held bound, not listening, with SO_REUSEADDR until release(): the kernel
// hands it to no one else and a bind without SO_REUSEADDR fails, while a server that sets
// it (sshd, the program's forwards) can listen on it; until one does, a connection to it
// is refused. A port picked and freed again could be taken by anyone before its server
// binds it. Node binds a TCP port only by listening on it, so a Python child holds it and
// lets go when its input closes (with this process at the latest).
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

const HOLDER = [
  "import socket, sys",
  "s = socket.socket()",
  "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)",
  's.bind(("127.0.0.1", 0))',
  "print(s.getsockname()[1], flush=True)",
  "sys.stdin.read()",
].join("\n");

export interface PortHold {
  port: number;
  release(): Promise<void>;
}

export async function holdPort(): Promise<PortHold> {
  const child = spawn("python3", ["-c", HOLDER], { stdio: ["pipe", "pipe", "inherit"] });
  const exited = new Promise<void>((resolve) => child.once("exit", () => resolve()));
  const first = await new Promise<string>((resolve, reject) => {
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`the port holder ended (${code}) before holding a port`)));
    createInterface({ input: child.stdout! }).once("line", resolve);
  });
  const port = Number(first);
  if (!Number.isInteger(port) || port <= 0) throw new Error(`the port holder said ${JSON.stringify(first)}`);
  return {
    port,
    release: () => {
      child.stdin!.end();
      return exited;
    },
  };
}
