// The held port the page tests give their servers: refused and closed to everyone while
// held, open to a server that listens with SO_REUSEADDR (as Node's do), free once let go.
import { spawnSync } from "node:child_process";
import { connect, createServer } from "node:net";
import { describe, expect, it } from "vitest";
import { holdPort } from "./ports";

// Whether a bind to 127.0.0.1:port without SO_REUSEADDR succeeds.
const plainBindWorks = (port: number) =>
  spawnSync("python3", ["-c", `import socket; socket.socket().bind(("127.0.0.1", ${port}))`]).status === 0;

const connectError = (port: number) =>
  new Promise<string>((resolve) => {
    const c = connect(port, "127.0.0.1");
    c.once("connect", () => {
      c.destroy();
      resolve("connected");
    });
    c.once("error", (e: NodeJS.ErrnoException) => resolve(e.code ?? String(e)));
  });

// Each hold and each bind check starts a Python process: slow on a loaded machine.
describe("port hold", { timeout: 60_000 }, () => {
  it("keeps everyone else off the port and refuses connections until a server listens", async () => {
    const hold = await holdPort();
    try {
      expect(plainBindWorks(hold.port)).toBe(false);
      expect(await connectError(hold.port)).toBe("ECONNREFUSED");
      const server = createServer((s) => s.end("held"));
      await new Promise<void>((resolve, reject) => {
        server.once("error", reject);
        server.listen(hold.port, "127.0.0.1", resolve);
      });
      const reply = await new Promise<string>((resolve, reject) => {
        let got = "";
        connect(hold.port, "127.0.0.1")
          .on("data", (d) => (got += d))
          .on("end", () => resolve(got))
          .on("error", reject);
      });
      expect(reply).toBe("held");
      await new Promise((r) => server.close(r));
    } finally {
      await hold.release();
    }
  });

  it("lets go of the port on release", async () => {
    const hold = await holdPort();
    expect(plainBindWorks(hold.port)).toBe(false);
    await hold.release();
    expect(plainBindWorks(hold.port)).toBe(true);
  });
});
