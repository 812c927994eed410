import { describe, expect, it, vi } from "vitest";
import { parseOsc7 } from "../../src/terminal/osc7";
import { dropLine, shellQuote } from "../../src/terminal/quoting";
import { countMatches, resultLabel, selectedResult } from "../../src/terminal/searchCounter";
import { DEFAULT_SETTINGS, parseSettings, SETTINGS_KEY, TerminalSettingsStore } from "../../src/terminal/settings";
import { OrderedWriter } from "../../src/terminal/orderedWriter";
import { PASTE_HOLD_MS, PasteOrder } from "../../src/terminal/pasteOrder";
import {
  FEED_JOIN,
  FEED_PACED,
  FEED_YIELD_MS,
  INPUT_PRIORITY_MS,
  noteUserInput,
  OutputFeed,
} from "../../src/terminal/outputFeed";
import { joinBytes, Utf8Carry } from "../../src/terminal/utf8Carry";
import { terminalTheme } from "../../src/terminal/themes";
import { TerminalViewsStore } from "../../src/terminal/views";
import { contrastRatio } from "../support/contrast";

const enc = (s: string) => Array.from(new TextEncoder().encode(s));
const HAN = enc("한"); // ED 95 9C

describe("UTF-8 carry", () => {
  // Each row: chunks in, what is written after each chunk.
  const cases: [string, number[][], number[][]][] = [
    ["3-byte character split 1+2", [[0x61, HAN[0]], [HAN[1], HAN[2], 0x62]], [[0x61], [...HAN, 0x62]]],
    ["3-byte character split 2+1", [[0x61, HAN[0], HAN[1]], [HAN[2]]], [[0x61], HAN]],
    ["chunk of only the lead byte writes nothing", [[HAN[0]], [HAN[1]], [HAN[2]]], [[], [], HAN]],
    ["4-byte character split 3+1", [[0xf0, 0x9f, 0x98], [0x80]], [[], [0xf0, 0x9f, 0x98, 0x80]]],
    ["continuation bytes alone are written whole", [[0x80, 0x81]], [[0x80, 0x81]]],
    ["an invalid lead 0xFF is written whole", [[0x41, 0xff]], [[0x41, 0xff]]],
    ["0xFF before continuation bytes is written whole", [[0xff, 0x80, 0x80]], [[0xff, 0x80, 0x80]]],
    ["complete character is written at once", [HAN], [HAN]],
    ["over-long tail (lead of 2 with 2 continuations) is written", [[0xc3, 0xa9, 0xa9]], [[0xc3, 0xa9, 0xa9]]],
    ["ASCII passes", [[0x68, 0x69, 0x0a]], [[0x68, 0x69, 0x0a]]],
    ["empty chunk keeps the carry", [[0xe2], [], [0x82, 0xac]], [[], [], [0xe2, 0x82, 0xac]]],
  ];
  it.each(cases)("%s", (_name, chunks, written) => {
    const carry = new Utf8Carry();
    expect(chunks.map((c) => Array.from(carry.push(c)))).toStrictEqual(written);
    expect(carry.pending).toBeLessThanOrEqual(3);
  });

  it("joins chunks in order, a character split across them intact", () => {
    const carry = new Utf8Carry();
    const text = new TextDecoder("utf-8", { fatal: true });
    const first = carry.pushAll([enc("a"), [HAN[0]], [HAN[1], HAN[2], ...enc("b")], [HAN[0], HAN[1]]]);
    expect(text.decode(first)).toBe("a한b");
    expect(carry.pending).toBe(2);
    expect(text.decode(carry.pushAll([[HAN[2]], enc("c")]))).toBe("한c");
    expect(carry.pending).toBe(0);
  });

  // The events of one delivery are stretches of one buffer: joined without a copy only
  // when they lie one after another in it.
  const buf = Uint8Array.from({ length: 12 }, (_, i) => i);
  const joins: [string, Uint8Array[], boolean][] = [
    ["consecutive stretches", [buf.subarray(0, 4), buf.subarray(4, 9), buf.subarray(9, 12)], true],
    ["with empty parts between", [new Uint8Array(0), buf.subarray(2, 5), buf.subarray(5, 5), buf.subarray(5, 7)], true],
    ["a gap", [buf.subarray(0, 4), buf.subarray(5, 9)], false],
    ["out of order", [buf.subarray(4, 8), buf.subarray(0, 4)], false],
    ["another buffer", [buf.subarray(0, 4), Uint8Array.from([4, 5])], false],
  ];
  it.each(joins)("joins %s", (_name, parts, shared) => {
    const joined = joinBytes(parts);
    expect(Array.from(joined)).toStrictEqual(parts.flatMap((p) => Array.from(p)));
    expect(joined.buffer === buf.buffer).toBe(shared);
  });

  it("shows a split character once, intact", () => {
    const carry = new Utf8Carry();
    const text = new TextDecoder("utf-8", { fatal: true });
    const out = [carry.push([...enc("ab"), HAN[0], HAN[1]]), carry.push([HAN[2], ...enc("é")])];
    expect(out.map((b) => text.decode(b)).join("")).toBe("ab한é");
  });
});

describe("OSC 7", () => {
  it.each([
    ["file://h/home/u%20x", "/home/u x"],
    ["file:///tmp", "/tmp"],
    ["file://host/C:/work", "C:/work"],
    ["file:///%ED%95%9C", "/한"],
    ["C:/work", "C:/work"],
    ["/var/log", "/var/log"],
    ["relative/path", undefined],
    ["", undefined],
    ["http://h/tmp", undefined],
    ["file://h/%E0%A4%A", undefined],
  ])("%j → %j", (payload, expected) => {
    expect(parseOsc7(payload)).toBe(expected);
  });
});

describe("terminal settings", () => {
  const FAMILY = "'JetBrains Mono', monospace";
  it.each([
    ["absent", null, { ...DEFAULT_SETTINGS }],
    ["not JSON", "{nope", { ...DEFAULT_SETTINGS }],
    ["a JSON array", "[1,2]", { ...DEFAULT_SETTINGS }],
    ["only the light theme", '{"theme":"light"}', { ...DEFAULT_SETTINGS, theme: "light" }],
    [
      "the earlier default family",
      `{"terminalFontFamily":"'JetBrains Mono', 'Cascadia Mono', 'Consolas', monospace"}`,
      { ...DEFAULT_SETTINGS, terminalFontFamily: FAMILY },
    ],
    ["a custom family", `{"terminalFontFamily":"'D2Coding', monospace"}`, { ...DEFAULT_SETTINGS, terminalFontFamily: "'D2Coding', monospace" }],
    ["unknown keys kept, ranges not checked", '{"x":{"y":1},"terminalFontSize":99}', { ...DEFAULT_SETTINGS, x: { y: 1 }, terminalFontSize: 99 }],
  ])("%s", (_name, stored, expected) => {
    expect(parseSettings(stored)).toStrictEqual(expected);
  });

  it("writes the whole record on update, keeps unknown keys and removes it on reset", () => {
    const mem = new Map<string, string>();
    const storage = {
      getItem: (k: string) => mem.get(k) ?? null,
      setItem: (k: string, v: string) => void mem.set(k, v),
      removeItem: (k: string) => void mem.delete(k),
    } as unknown as Storage;
    mem.set(SETTINGS_KEY, '{"future":true,"cursorStyle":"bar"}');
    const store = new TerminalSettingsStore(storage);
    const seen: string[] = [];
    store.subscribe(() => seen.push(store.get().theme));
    store.updateSettings({ theme: "light" });
    expect(JSON.parse(mem.get(SETTINGS_KEY)!)).toStrictEqual({ ...DEFAULT_SETTINGS, future: true, cursorStyle: "bar", theme: "light" });
    store.resetSettings();
    expect(mem.has(SETTINGS_KEY)).toBe(false);
    expect(store.get()).toStrictEqual(DEFAULT_SETTINGS);
    expect(seen).toStrictEqual(["light", "dark"]);
  });
});

describe("search counter", () => {
  // The selected match's place among all the counted ones: rows of plain text, one
  // with a match twice, one whose wide characters put its match at another cell.
  const rows = ["line-1", "line-2", "line-20", "line-25 line-2x", "한글 line-2"];
  const plain = (row: number, col: number) => ({ row, col, rowText: rows[row], cellOf: [...rows[row]].map((_, i) => i) });
  const wide = (col: number) => ({ row: 4, col, rowText: rows[4], cellOf: [0, 2, 4, 5, 6, 7, 8, 9, 10] });
  it.each([
    ["the first", plain(1, 0), "1/5"],
    ["a row's first of two", plain(3, 0), "3/5"],
    ["a row's second of two", plain(3, 8), "4/5"],
    ["after wide characters", wide(5), "5/5"],
    ["a selection before any match", plain(0, 0), "1/5"],
    ["no selection", undefined, "1/5"],
  ])("places %s among the matches", (_, selected, label) => {
    const r = selectedResult(rows, "line-2", selected);
    expect(resultLabel(r)).toBe(label);
    expect(r.resultIndex).toBeLessThanOrEqual(r.resultCount);
  });

  it("shows 0/0 without a match", () => {
    expect(resultLabel(selectedResult(rows, "nothing", plain(1, 0)))).toBe("0/0");
  });

  it("shows nothing before any search", () => {
    expect(resultLabel(undefined)).toBe("");
  });

  it.each([
    [["Hello hello HELLO"], "hello", 3],
    [["aaaa"], "aa", 2],
    [["foo", "bar foo"], "FOO", 2],
    [["ab", "c"], "abc", 0],
    [["x"], "", 0],
  ])("counts %j for %j: %i", (lines, query, n) => {
    expect(countMatches(lines, query)).toBe(n);
  });
});

describe("dropped names", () => {
  it.each([
    [["a b;$(touch x)"], "'a b;$(touch x)'"],
    [["it's"], "'it'\\''s'"],
    [["/tmp/one", "two `id`"], "'/tmp/one' 'two `id`'"],
    [["한글.txt"], "'한글.txt'"],
  ])("%j → %s", (names, text) => {
    expect(dropLine(names)).toStrictEqual({ ok: true, text });
  });

  it.each([["bad\u0003name"], ["esc\u001b[31m"], ["del\u007f"], ["new\nline"]])("refuses %j", (name) => {
    expect(dropLine(["fine", name])).toStrictEqual({ ok: false, refused: [name] });
  });

  it("quotes so that sh reads each name back as one word", async () => {
    const { execFileSync } = await import("node:child_process");
    const names = ["a b;$(touch x)", "it's", "$HOME", "*", "--rm"];
    const line = (dropLine(names) as { text: string }).text;
    const out = execFileSync("/bin/sh", ["-c", `printf '%s\\0' ${line}`]).toString("utf8");
    expect(out.split("\0").slice(0, -1)).toStrictEqual(names);
    expect(shellQuote("")).toBe("''");
  });
});

describe("ordered session input", () => {
  it("keeps one write in flight, joins what comes meanwhile and goes on after a failure", async () => {
    const writes: string[] = [];
    const pending: { resolve: () => void; reject: (e: string) => void }[] = [];
    const w = new OrderedWriter((bytes) => {
      writes.push(String.fromCharCode(...bytes));
      return new Promise<void>((resolve, reject) => pending.push({ resolve, reject }));
    });
    const tick = () => new Promise((r) => setTimeout(r, 0));
    w.write(enc("p"));
    w.write(enc("r"));
    w.write(enc("i"));
    expect(writes).toStrictEqual(["p"]);
    pending.shift()!.reject("write failed");
    await tick();
    expect(writes).toStrictEqual(["p", "ri"]);
    w.write(enc("n"));
    pending.shift()!.resolve();
    await tick();
    expect(writes).toStrictEqual(["p", "ri", "n"]);
    pending.shift()!.resolve();
    await tick();
    w.close();
    w.write(enc("x"));
    expect(writes).toStrictEqual(["p", "ri", "n"]);
  });
});

describe("a paste read from the clipboard, and the keys typed after it", () => {
  // The emulator hands a paste back as input at once, as xterm.js does.
  const setUp = () => {
    const sent: string[] = [];
    const order: PasteOrder<string> = new PasteOrder(
      (x) => sent.push(x),
      (text) => order.input(`[${text}]`),
    );
    const reads: { resolve: (t: string) => void; reject: (e: unknown) => void }[] = [];
    const read = () => new Promise<string>((resolve, reject) => reads.push({ resolve, reject }));
    return { sent, order, reads, read };
  };
  const tick = () => new Promise((r) => setTimeout(r, 0));

  // Each row: steps ("k:x" a key, "p" a paste asked for, "r0:text" / "f0" read 0 answers
  // or fails), then what the session got.
  const cases: [string, string[], string[]][] = [
    ["keys wait for the text and follow it", ["k:a", "p", "k:\r", "r0:ls"], ["a", "[ls]", "\r"]],
    ["a failed read pastes nothing and lets the keys go", ["p", "k:x", "f0", "k:y"], ["x", "y"]],
    ["an empty clipboard pastes nothing", ["p", "k:x", "r0:"], ["x"]],
    [
      "two pastes answered the other way round keep their order",
      ["p", "k:1", "p", "k:2", "r1:second", "r0:first"],
      ["[first]", "1", "[second]", "2"],
    ],
  ];
  it.each(cases)("%s", async (_name, steps, want) => {
    const { sent, order, reads, read } = setUp();
    for (const step of steps) {
      if (step.startsWith("k:")) order.input(step.slice(2));
      else if (step === "p") void order.pasteWhenRead(read());
      else if (step.startsWith("r")) reads[Number(step[1])].resolve(step.slice(3));
      else reads[Number(step[1])].reject(new Error("denied"));
      await tick();
    }
    expect(sent).toStrictEqual(want);
  });

  it("a read that does not answer holds the keys only so long; its text still comes after", async () => {
    vi.useFakeTimers();
    try {
      const { sent, order, reads, read } = setUp();
      void order.pasteWhenRead(read());
      order.input("x");
      await vi.advanceTimersByTimeAsync(PASTE_HOLD_MS - 1);
      expect(sent).toStrictEqual([]);
      await vi.advanceTimersByTimeAsync(1);
      expect(sent).toStrictEqual(["x"]);
      order.input("y");
      reads[0].resolve("late");
      await vi.advanceTimersByTimeAsync(0);
      expect(sent).toStrictEqual(["x", "y", "[late]"]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("output into the emulator", () => {
  // An emulator as xterm.js behaves: it refuses a write while more than `refuseOver`
  // bytes wait, and parses what waits one write per tick.
  const emulator = (refuseOver: number) => {
    const queue: { bytes: Uint8Array; parsed: () => void }[] = [];
    const out: number[] = [];
    let waiting = 0;
    let refused = 0;
    let peak = 0;
    const write = (bytes: Uint8Array, parsed: () => void) => {
      if (waiting > refuseOver) {
        refused += bytes.length;
        throw new Error("write data discarded");
      }
      waiting += bytes.length;
      peak = Math.max(peak, waiting);
      queue.push({ bytes, parsed });
    };
    const tick = () => {
      const w = queue.shift();
      if (!w) return false;
      waiting -= w.bytes.length;
      for (const b of w.bytes) out.push(b);
      w.parsed();
      return true;
    };
    return { write, tick, out, stats: () => ({ refused, peak }) };
  };
  const chunk = (i: number, size: number) => Uint8Array.from({ length: size }, (_, k) => (i * 31 + k) & 0xff);

  // Each row: chunks produced before the emulator parses anything, their size, the
  // feed's high mark and the emulator's limit.
  const cases: [string, number, number, number, number][] = [
    ["a burst far beyond the emulator's limit", 200, 1000, 4000, 50_000],
    ["chunks larger than the high mark", 20, 9000, 4000, 50_000],
    ["a burst below the high mark goes straight on", 3, 1000, 4000, 50_000],
  ];
  it.each(cases)("%s loses nothing and keeps the order", (_name, count, size, high, limit) => {
    const e = emulator(limit);
    const feed = new OutputFeed(e.write, high);
    const sent: number[] = [];
    for (let i = 0; i < count; i++) {
      const c = chunk(i, size);
      for (const b of c) sent.push(b);
      feed.push(c);
    }
    feed.push(new Uint8Array(0));
    while (e.tick()) {
      // parse until nothing waits
    }
    expect(e.stats().refused).toBe(0);
    expect(e.stats().peak).toBeLessThan(high + size);
    expect(feed.backlog).toBe(0);
    expect(e.out.length).toBe(sent.length);
    expect(Buffer.compare(Buffer.from(e.out), Buffer.from(sent))).toBe(0);
  });

  it("joins small waiting chunks and hands large ones on as they are", () => {
    const writes: Uint8Array[] = [];
    const unparsed: (() => void)[] = [];
    const feed = new OutputFeed((bytes, parsed) => {
      writes.push(bytes);
      unparsed.push(parsed);
    }, FEED_JOIN * 4);
    const large = [0, 1, 2, 3, 4, 5].map((i) => new Uint8Array(FEED_JOIN).fill(i));
    const small = Array.from({ length: 40 }, (_, i) => chunk(i, 1000));
    for (const c of [...large, ...small]) feed.push(c);
    while (unparsed.length > 0) unparsed.shift()?.();
    for (const c of large) expect(writes.includes(c)).toBe(true);
    expect(writes.length).toBeLessThan(large.length + 10);
    expect(writes.reduce((n, w) => n + w.length, 0)).toBe(FEED_JOIN * 6 + 40_000);
    expect(feed.backlog).toBe(0);
  });

  it("calls each push's done once its bytes are parsed, in order, and all of them when abandoned", () => {
    const e = emulator(50_000);
    const feed = new OutputFeed(e.write, 4000);
    const done: number[] = [];
    for (let i = 0; i < 10; i++) feed.push(chunk(i, 1000), () => done.push(i));
    feed.push(new Uint8Array(0), () => done.push(-1)); // nothing to parse: done at once
    expect(done).toStrictEqual([-1]);
    e.tick();
    expect(done).toStrictEqual([-1, 0]);
    e.tick(); // half the high mark is free again: the next two chunks go as one write
    expect(done).toStrictEqual([-1, 0, 1]);

    // The emulator goes away with writes unparsed and chunks waiting: none is left owed,
    // none twice, and later pushes are answered at once.
    feed.abandon();
    expect(done).toStrictEqual([-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
    while (e.tick()) {
      // a late parse of an abandoned write calls nothing again
    }
    expect(done.length).toBe(11);
    feed.push(chunk(10, 10), () => done.push(10));
    expect(done.at(-1)).toBe(10);
  });

  // A paced feed whose emulator records each write's size and parses only when told.
  const pacedFeed = () => {
    const writes: number[] = [];
    const unparsed: (() => void)[] = [];
    const feed = new OutputFeed((bytes, parsed) => {
      writes.push(bytes.length);
      unparsed.push(parsed);
    });
    feed.setPaced(true);
    return { feed, writes, unparsed };
  };

  it("paced (behind another tab), hands small writes, the next one only in a later task", async () => {
    const { feed, writes, unparsed } = pacedFeed();
    for (let i = 0; i < 64; i++) feed.push(new Uint8Array(16 << 10));
    expect(writes.reduce((n, w) => n + w, 0)).toBeLessThanOrEqual(FEED_PACED);
    const handed = writes.length;
    while (unparsed.length > 0) unparsed.shift()?.();
    expect(writes.length).toBe(handed); // parsed, but the next write waits for the next task
    await new Promise((r) => setTimeout(r, 0));
    expect(writes.length).toBeGreaterThan(handed);
    expect(Math.max(...writes)).toBeLessThanOrEqual(FEED_PACED);
    // In front again: what waits goes on at once, in large writes.
    while (unparsed.length > 0) unparsed.shift()?.();
    const paced = writes.length;
    feed.setPaced(false);
    expect(writes.length).toBeGreaterThan(paced);
    expect(Math.max(...writes.slice(paced))).toBeGreaterThan(FEED_PACED);
  });

  it("paced, yields to the user's keys: while they come the next write waits, after a while it does not", () => {
    // A faked clock: a loaded machine must not decide whether a write came early.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
    const { feed, writes, unparsed } = pacedFeed();
    try {
      for (let i = 0; i < 8; i++) feed.push(new Uint8Array(FEED_PACED));
      // [when the last key came, how long after a parse the next write is looked for, whether it came]
      const rows: [string, number, number, boolean][] = [
        ["a key just now", 0, FEED_YIELD_MS - 1, false],
        ["a key just now, once the yield is over", 0, FEED_YIELD_MS, true],
        ["the last key long ago", INPUT_PRIORITY_MS + 1, 1, true],
      ];
      for (const [what, ago, wait, comes] of rows) {
        noteUserInput(performance.now() - ago);
        const handed = writes.length;
        unparsed.shift()?.();
        vi.advanceTimersByTime(wait);
        expect(writes.length > handed, what).toBe(comes);
        vi.advanceTimersByTime(FEED_YIELD_MS);
        expect(writes.length, what).toBe(handed + 1);
      }
    } finally {
      noteUserInput(Number.NEGATIVE_INFINITY);
      vi.useRealTimers();
    }
  });

  it("hands a chunk larger than a write on in pieces, whole characters each, its done after the last", async () => {
    // "가" is three bytes and neither write size is a multiple of three: pieces cut at
    // the size alone would split characters.
    const text = "ab" + "가".repeat(400_000);
    const big = new TextEncoder().encode(text);
    for (const paced of [false, true]) {
      const writes: Uint8Array[] = [];
      const unparsed: (() => void)[] = [];
      const feed = new OutputFeed((bytes, parsed) => {
        writes.push(bytes);
        unparsed.push(parsed);
      });
      feed.setPaced(paced);
      let done = 0;
      feed.push(big, () => done++);
      for (let rounds = 0; rounds < 10_000 && (unparsed.length > 0 || feed.backlog > 0); rounds++) {
        while (unparsed.length > 0) {
          expect(done).toBe(0);
          unparsed.shift()?.();
        }
        if (paced) await new Promise((r) => setTimeout(r, 0));
      }
      expect(done).toBe(1);
      expect(writes.length).toBeGreaterThan(1);
      expect(Math.max(...writes.map((w) => w.length))).toBeLessThanOrEqual(paced ? FEED_PACED : FEED_JOIN);
      const decoder = new TextDecoder("utf-8", { fatal: true });
      expect(writes.map((w) => decoder.decode(w)).join("")).toBe(text);
    }
  });

  it("a write straight to such an emulator loses the burst's tail", () => {
    // What the feed is for: the same burst without it is refused.
    const e = emulator(50_000);
    expect(() => {
      for (let i = 0; i < 200; i++) e.write(chunk(i, 1000), () => {});
    }).toThrow("write data discarded");
  });
});

describe("light terminal colours", () => {
  it.each([
    ...(["black", "red", "green", "yellow", "blue", "magenta", "cyan", "white"] as const),
    ...(["brightBlack", "brightRed", "brightGreen", "brightYellow", "brightBlue", "brightMagenta", "brightCyan", "brightWhite"] as const),
  ])(
    "%s reads at 4.5:1 on the light background",
    (name) => {
      const t = terminalTheme("light");
      expect(t[name]).toMatch(/^#[0-9A-Fa-f]{6}$/);
      expect(contrastRatio(t[name]!, t.background!)).toBeGreaterThanOrEqual(4.5);
    },
  );

  it("the dark theme keeps the emulator's own bright colours", () => {
    expect(terminalTheme("dark").brightCyan).toBeUndefined();
  });
});

describe("sizes the views report", () => {
  type Report = [session: string, cols: number, rows: number];
  // Each row: the reports in order, how many of them changed the state.
  const cases: [string, Report[], number][] = [
    ["the same size again changes nothing", [["a", 80, 24], ["a", 80, 24], ["a", 80, 24]], 1],
    ["a new size is kept", [["a", 80, 24], ["a", 100, 30]], 2],
    ["a view reporting the size another reported last is news", [["a", 80, 24], ["b", 90, 20], ["a", 80, 24]], 3],
    ["a second view with the size the first reported last", [["a", 80, 24], ["b", 80, 24], ["b", 80, 24]], 2],
  ];
  it.each(cases)("%s", (_name, reports, changes) => {
    const views = new TerminalViewsStore({ get: () => ({ sessions: [] }), subscribe: () => () => {} });
    let changed = 0;
    views.subscribe(() => changed++);
    for (const [id, cols, rows] of reports) views.resized(id, { cols, rows });
    expect(changed).toBe(changes);
    const [id, cols, rows] = reports.at(-1)!;
    expect(views.get().lastSize).toEqual({ cols, rows });
    expect(views.get().sizes[id]).toEqual({ cols, rows });
  });
});
