// The harness itself: a page's bridge reaches the real test host, errors
// arrive as plain strings, platform commands can be answered by the test, and
// events keep the order the host wrote them in.
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchBrowser, openPage, type BoundPage } from "./browser";
import { TestHost } from "./testhost";
import type {} from "../../src/lib/bridge";

let host: TestHost;
let browser: Browser;
let p: BoundPage;

beforeAll(async () => {
  [host, browser] = await Promise.all([TestHost.start(), launchBrowser()]);
  p = await openPage(browser, host, {
    label: "main",
    platform: (cmd, args) => (cmd === "plugin:dialog|open" ? `/picked/${String(args.title)}` : undefined),
  });
}, 60_000);

afterAll(async () => {
  await p?.close();
  await browser?.close();
  await host?.stop();
});

describe("page harness", { timeout: 60_000 }, () => {
  it("answers commands from the real host and rejects with the host's text", async () => {
    const out = await p.page.evaluate(async () => {
      const q = window.__QUORVEL__!;
      const info = (await q.invoke("get_app_info", {})) as { version: string };
      const err = await q.invoke("no_such_command", {}).catch((e: unknown) => e);
      const dialog = await q.invoke("plugin:dialog|open", { title: "키" });
      return { version: typeof info.version, err, errType: typeof err, dialog, label: q.label, os: q.os };
    });
    expect(out).toStrictEqual({
      version: "string",
      err: "Command no_such_command not found",
      errType: "string",
      dialog: "/picked/키",
      label: "main",
      os: "linux",
    });
  });

  it("delivers a session's output events in order and a listener can leave", async () => {
    const { text, plain } = await p.page.evaluate(async () => {
      const q = window.__QUORVEL__!;
      const id = (await q.invoke("create_local_session", { request: { cols: 80, rows: 24 } })) as string;
      const chunks: number[] = [];
      let plain = 0;
      let done!: () => void;
      const finished = new Promise<void>((r) => (done = r));
      const un = await q.listen<{ session_id: string; data: Uint8Array }>("session:output", (e) => {
        if (e.payload.session_id !== id) return;
        if (!(e.payload.data instanceof Uint8Array)) plain++;
        chunks.push(...e.payload.data);
        if (new TextDecoder().decode(Uint8Array.from(chunks)).includes("END-7")) done();
      });
      const line = "for i in $(seq 1 400); do echo n$i; done; echo END-$((3+4))\r";
      await q.invoke("session_write", { sessionId: id, data: Array.from(new TextEncoder().encode(line)) });
      await finished;
      un();
      un();
      await q.invoke("close_session", { sessionId: id });
      return { text: new TextDecoder().decode(Uint8Array.from(chunks)), plain };
    });
    const numbers = [...text.matchAll(/^n(\d+)\r?$/gm)].map((m) => Number(m[1]));
    expect(numbers).toStrictEqual(Array.from({ length: 400 }, (_, i) => i + 1));
    expect(plain, "output bytes reach handlers as a Uint8Array, as in the desktop shell").toBe(0);
    expect(p.calls.map((c) => c.cmd)).toContain("create_local_session");
  });
});
