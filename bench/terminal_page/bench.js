// Runs in the workbench page of the desktop program (the body of an async function; the
// bench puts `const FILE = …, LINES = …, SAMPLES = …;` in front). Opens a local terminal
// from the session list, then measures:
//  - `cat FILE` through the whole path (PTY, session bridge, binding, the page's event
//    client, the terminal view) until xterm.js has parsed the line after it, against the
//    same bytes (the PTY's \r\n line ends) written straight into a second xterm.js
//    terminal of the same size in this page;
//  - keystroke-to-echo: a key given to the terminal until its echo has been parsed.
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const waitFor = async (what, get, limit = 60000) => {
  for (const end = performance.now() + limit; performance.now() < end; await sleep(25)) {
    const v = get();
    if (v) return v;
  }
  throw new Error("timed out waiting for " + what);
};

// The page's own emulator: the view keeps its controller in a ref, reached through
// React's fiber of the view's element (the page exposes no handle of its own).
const pageTerminal = () => {
  const el = document.querySelector("[data-terminal-session]");
  const key = el && Object.keys(el).find((k) => k.startsWith("__reactFiber$"));
  for (let f = key ? el[key] : null; f; f = f.return) {
    for (let h = f.memoizedState; h && typeof h === "object" && "next" in h; h = h.next) {
      const t = h.memoizedState?.current?.term;
      if (t && typeof t.onWriteParsed === "function") return t;
    }
  }
  return null;
};

const lineAt = (term, y) => term.buffer.active.getLine(y)?.translateToString(true) ?? "";
// The last `n` lines up to the cursor.
const tail = (term, n) => {
  const b = term.buffer.active;
  const y = b.baseY + b.cursorY;
  const out = [];
  for (let i = Math.max(0, y - n + 1); i <= y; i++) out.push(lineAt(term, i));
  return out;
};
// Resolves with the time of the first parsed write after which `done()` holds; fails
// with the screen's last lines when none came within `limit`.
const parsedWhen = (term, done, limit = 600000) =>
  new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      d.dispose();
      reject(new Error("no parsed write ended the wait; last lines: " + JSON.stringify(tail(term, 4))));
    }, limit);
    const d = term.onWriteParsed(() => {
      if (!done()) return;
      d.dispose();
      clearTimeout(timer);
      resolve(performance.now());
    });
  });

// The bytes `seq 1 LINES` gives through a PTY, in 64 KiB chunks.
const seqChunks = (lines) => {
  const chunks = [];
  let buf = new Uint8Array(65536);
  let at = 0;
  const digits = new Uint8Array(12);
  for (let i = 1; i <= lines; i++) {
    if (at + 16 > buf.length) {
      chunks.push(buf.subarray(0, at));
      buf = new Uint8Array(65536);
      at = 0;
    }
    let n = i, d = 0;
    while (n > 0) { digits[d++] = 48 + (n % 10); n = Math.floor(n / 10); }
    while (d > 0) buf[at++] = digits[--d];
    buf[at++] = 13;
    buf[at++] = 10;
  }
  chunks.push(buf.subarray(0, at));
  return chunks;
};

// One command in the page's terminal, timed from the typed Enter until its end mark.
const runInPage = async (term, command, mark, limit) => {
  const done = parsedWhen(term, () => tail(term, 3).includes(mark), limit);
  const start = performance.now();
  term.input(command + "; echo " + mark.replace(/42$/, "$((6*7))") + "\r", true);
  const end = await done;
  const lines = tail(term, 3);
  return { ms: end - start, before: lines[lines.indexOf(mark) - 1] ?? "" };
};

// Straight writes, as xterm.js asks of a producer this fast: at most 16 MiB unparsed.
const runStraight = async (term, chunks) => {
  const start = performance.now();
  let unparsed = 0;
  let resume = null;
  for (const c of chunks) {
    unparsed += c.length;
    term.write(c, () => {
      unparsed -= c.length;
      if (resume && unparsed < 8 << 20) resume();
    });
    if (unparsed >= 16 << 20) await new Promise((r) => (resume = r));
    resume = null;
  }
  await new Promise((r) => term.write(new Uint8Array(0), r));
  return { ms: performance.now() - start, last: tail(term, 2)[0] };
};

(await waitFor("the session list", () => document.querySelector('button[aria-label="새 로컬 터미널"]'), 120000)).click();
const term = await waitFor("the terminal", pageTerminal);
// xterm.js throws a write away (and says so) once 50 MB wait to be parsed: counted here.
let discarded = 0;
const write = term.write.bind(term);
term.write = (data, done) => {
  try {
    write(data, done);
  } catch (e) {
    discarded += data.length;
    throw e;
  }
};
await waitFor("the prompt", () => tail(term, 2).some((l) => l.startsWith("qv$")));
await sleep(500);

// A warm-up of both paths, then the measured runs.
const warmLines = 200000;
await runInPage(term, "seq 1 " + warmLines, "qv-warm-42", 60000);
const host = document.createElement("div");
const r = document.querySelector("[data-terminal-session]").getBoundingClientRect();
Object.assign(host.style, { position: "fixed", left: r.left + "px", top: r.top + "px", width: r.width + "px",
  height: r.height + "px", zIndex: 1000, background: "#000" });
document.body.appendChild(host);
const anchor = new term.constructor({ cols: term.cols, rows: term.rows, scrollback: term.options.scrollback,
  fontFamily: term.options.fontFamily, fontSize: term.options.fontSize, allowProposedApi: true });
anchor.open(host);
await runStraight(anchor, seqChunks(warmLines));
host.style.display = "none";

const page = await runInPage(term, "cat " + FILE, "qv-end-42");
host.style.display = "";
const chunks = seqChunks(LINES);
const bytes = chunks.reduce((s, c) => s + c.length, 0);
const straight = await runStraight(anchor, chunks);
chunks.length = 0;
anchor.dispose();
host.remove();

// Keystroke to echo: a key, then its rubout, each until the shell's echo is parsed.
await sleep(300);
const echo = [];
for (let i = 0; i < SAMPLES; i++) {
  for (const key of ["x", "\x7f"]) {
    const parsed = parsedWhen(term, () => true, 10000);
    const start = performance.now();
    term.input(key, true);
    echo.push((await parsed) - start);
    await sleep(5);
  }
}
return {
  ours: { ms: page.ms, bytes, last: page.before, discarded },
  anchor: { ms: straight.ms, bytes, last: straight.last },
  echo_ms: echo,
  renderer: document.querySelector("[data-terminal-session] canvas") ? "webgl" : "dom",
};
