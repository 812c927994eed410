// The harness itself: a page's bridge (the shell's own script) reaches the real
// test host, errors arrive as plain strings, platform commands can be answered by
// the test, and events keep the order the host wrote them in.
import { beforeAll, describe, expect, it } from "vitest";
import type { BoundPage } from "./browser";
import { usePageHarness } from "./page-harness";
import type {} from "../../src/lib/bridge";

const h = usePageHarness();
let p: BoundPage;

beforeAll(async () => {
  p = await h.open({
    label: "main",
    platform: (cmd, args) => (cmd === "plugin:dialog|open" ? `/picked/${String(args.title)}` : undefined),
  });
}, 60_000);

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
    // Each output entry handed to the binding is reported back as taken in, once.
    await expect
      .poll(() => [...p.output.consumed].sort((a, b) => a - b))
      .toStrictEqual(Array.from({ length: p.output.sent }, (_, i) => i));
    expect(p.output.sent).toBeGreaterThan(0);
  });

  it("is the shell's own binding: frozen in place, its nonce out of reach yet on every post", async () => {
    const seen = await p.page.evaluate(async () => {
      const q = window.__QUORVEL__!;
      const place = Object.getOwnPropertyDescriptor(window, "__QUORVEL__")!;
      const port = (window as unknown as { webkit: { messageHandlers: { quorvel: { postMessage(t: string): Promise<string> } } } })
        .webkit.messageHandlers.quorvel;
      return {
        keys: Object.keys(q),
        frozen: Object.isFrozen(q),
        writable: place.writable,
        configurable: place.configurable,
        deliver: typeof (q as unknown as { _d: unknown })._d,
        visible: JSON.stringify(q),
        withoutNonce: await port.postMessage(JSON.stringify({ cmd: "get_app_info", args: {} })),
      };
    });
    expect(seen).toStrictEqual({
      keys: ["label", "os", "invoke", "listen"],
      frozen: true,
      writable: false,
      configurable: false,
      deliver: "function",
      visible: '{"label":"main","os":"linux"}',
      withoutNonce: '{"ok":false,"error":"invocation refused: not from this window\'s page"}',
    });
  });

  it("tells the shell of the first close-request listener and the last one leaving", async () => {
    const page = await h.open({ path: "/tests/pages/terminal.html" });
    const own = () => page.calls.filter((c) => c.cmd.startsWith("plugin:event|"));
    expect(own()).toStrictEqual([]);
    await page.page.evaluate(async () => {
      const q = window.__QUORVEL__!;
      const first = await q.listen("window://close-requested", () => {});
      const second = await q.listen("window://close-requested", () => {});
      first();
      second();
    });
    const event = { event: "window://close-requested" };
    await expect.poll(own).toStrictEqual([
      { cmd: "plugin:event|listen", args: event },
      { cmd: "plugin:event|unlisten", args: event },
    ]);
    expect(page.errors).toStrictEqual([]);
  });
});

describe("page lifetime", { timeout: 60_000 }, () => {
  let opened: BoundPage | undefined;

  it("a page opened in a test reaches the host like the file's page", async () => {
    opened = await h.open();
    await expect.poll(() => opened!.log).toContain("←load_window_layout");
  });

  it("is closed after that test, while the file's page stays open", () => {
    expect(opened?.page.isClosed()).toBe(true);
    expect(p.page.isClosed()).toBe(false);
  });
});
