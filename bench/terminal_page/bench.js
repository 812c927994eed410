// Runs in the workbench page of the desktop program (the body of an async function; the
// bench puts `const FILE = …, LINES = …, SAMPLES = …, ROUNDS = …;` in front). Opens a local
// terminal from the session list, then measures, in ROUNDS interleaved rounds (the side
// that goes first alternates; the medians are reported):
//  - `cat FILE` through the whole path (PTY, session bridge, binding, the page's event
//    client, the terminal view) until xterm.js has parsed the line after it, against the
//    same bytes (the PTY's \r\n line ends) written straight into a second xterm.js
//    terminal built like the page's (its options, its add-ons and so its renderer, its
//    size, drawn over the page's at the same place), so the two differ only in the path
//    from the PTY to xterm.js;
//  - keystroke-to-echo: a key given to the terminal until its echo has been parsed, with
//    the page otherwise quiet, and again while two other terminals (tabs behind it) run
//    an endless listing each.
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The page's test hook (the bench runs the tests' build of the page): its emulators and
// waits that wake on the page's events.
const T = window.__quorvelTest ?? (await new Promise((resolve, reject) => {
  addEventListener("quorvel-test-ready", () => resolve(window.__quorvelTest), { once: true });
  setTimeout(() => reject(new Error("the page has no test hook: the bench needs the tests' build of the page")), 60000);
}));
const waitFor = (what, get, limit = 60000) => T.until(get, limit, what);
// A terminal opened from the session list: its emulator once the view has it.
const openTerminal = async () => {
  const mark = T.mark();
  document.querySelector('button[aria-label="새 로컬 터미널"]').click();
  const { detail } = await T.waitFor("terminal-opened", () => true, 60000, mark);
  return { id: detail.session, term: T.emulator(detail.session) };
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

await waitFor("the session list", () => document.querySelector('button[aria-label="새 로컬 터미널"]'), 120000);
const { id: sessionId, term } = await openTerminal();
// xterm.js throws a write away (and says so) once 50 MB wait to be parsed: counted here.
// Also counted: the bytes and writes the view hands over, and how long xterm.js had
// nothing left to parse while the view's writes were still to come (it waited on them).
let discarded = 0;
const fed = { bytes: 0, writes: 0, unparsed: 0, idleSince: null, idleMs: 0, idleLongest: 0, idleLong: 0 };
const write = term.write.bind(term);
term.write = (data, done) => {
  const now = performance.now();
  if (fed.idleSince !== null) {
    const gap = now - fed.idleSince;
    fed.idleMs += gap;
    fed.idleLongest = Math.max(fed.idleLongest, gap);
    if (gap >= 20) fed.idleLong++;
  }
  fed.idleSince = null;
  fed.bytes += data.length;
  fed.writes++;
  fed.unparsed += data.length;
  try {
    write(data, () => {
      fed.unparsed -= data.length;
      if (fed.unparsed === 0) fed.idleSince = performance.now();
      done?.();
    });
  } catch (e) {
    discarded += data.length;
    fed.unparsed -= data.length;
    throw e;
  }
};
// The bytes the page was sent for this session, beside those its view wrote.
let received = 0;
let arrivedAt = 0;
await window.__QUORVEL__.listen("session:output", (e) => {
  if (e.payload.session_id !== sessionId) return;
  received += e.payload.data.length;
  if (!arrivedAt) arrivedAt = performance.now();
});
const resetFed = () => Object.assign(fed, { bytes: 0, writes: 0, idleSince: fed.unparsed === 0 ? null : fed.idleSince, idleMs: 0,
  idleLongest: 0, idleLong: 0 });
await waitFor("the prompt", () => tail(term, 2).some((l) => l.startsWith("qv$")));
await sleep(500);

// A warm-up of both paths, then the measured runs.
const warmLines = 200000;
await runInPage(term, "seq 1 " + warmLines, "qv-warm-42", 60000);
// The anchor: the page's view element copied (its classes, so the same padding and
// colours) over the page's at the same place, an emulator with the page's options and
// size, and a fresh instance of each add-on the page's emulator has loaded (the WebGL
// renderer among them when the page uses it).
const view = document.querySelector(`[data-terminal-session="${sessionId}"]`);
const r = view.getBoundingClientRect();
const frame = document.createElement("div");
frame.className = view.className;
Object.assign(frame.style, { position: "fixed", left: r.left + "px", top: r.top + "px", width: r.width + "px",
  height: r.height + "px", zIndex: 1000 });
const host = document.createElement("div");
host.className = term.element.parentElement.className;
frame.appendChild(host);
document.body.appendChild(frame);
const anchor = new term.constructor({ ...term.options, cols: term.cols, rows: term.rows });
anchor.open(host);
const addons = [];
for (const a of term._addonManager._addons) {
  if (a.isDisposed) continue;
  const addon = new a.instance.constructor();
  anchor.loadAddon(addon);
  addons.push(addon.constructor.name);
}
anchor.unicode.activeVersion = term.unicode.activeVersion;
await sleep(300);
if (anchor.cols !== term.cols || anchor.rows !== term.rows) throw new Error("the anchor's size differs from the page's");
const renderer = (t) => (t.element.querySelector("canvas") ? "webgl" : "dom");
if (renderer(anchor) !== renderer(term)) throw new Error("the anchor's renderer differs from the page's");
await runStraight(anchor, seqChunks(warmLines));
frame.style.display = "none";

// Time each emulator spent in its parser (xterm.js's write buffer hands every write to
// one function): what the rest of a run's time went to is the path's, or waiting.
const parseTimer = (t) => {
  const buffer = t._core._writeBuffer;
  const parse = buffer._action;
  const timer = { ms: 0 };
  buffer._action = (data, promised) => {
    const start = performance.now();
    try {
      return parse(data, promised);
    } finally {
      timer.ms += performance.now() - start;
    }
  };
  return timer;
};
const pageParse = parseTimer(term);
const anchorParse = parseTimer(anchor);

const runPage = async () => {
  frame.style.display = "none";
  await sleep(300);
  resetFed();
  received = 0;
  // A mark of its own each run: the last run's is still among the last lines.
  const parsed = pageParse.ms;
  const run = await runInPage(term, "cat " + FILE, "qv-end-" + pageRuns.length + "-42");
  return { ...run, parseMs: pageParse.ms - parsed, feed: { ...fed, received } };
};
const runAnchor = async () => {
  frame.style.display = "";
  await sleep(300);
  const chunks = seqChunks(LINES);
  const size = chunks.reduce((s, c) => s + c.length, 0);
  const parsed = anchorParse.ms;
  const run = await runStraight(anchor, chunks);
  run.parseMs = anchorParse.ms - parsed;
  chunks.length = 0;
  frame.style.display = "none";
  return { ...run, bytes: size };
};
const pageRuns = [];
const anchorRuns = [];
for (let round = 0; round < ROUNDS; round++) {
  if (round % 2 === 0) {
    pageRuns.push(await runPage());
    anchorRuns.push(await runAnchor());
  } else {
    anchorRuns.push(await runAnchor());
    pageRuns.push(await runPage());
  }
}
anchor.dispose();
frame.remove();
const medianOf = (runs) => [...runs].sort((a, b) => a.ms - b.ms)[Math.floor((runs.length - 1) / 2)];
const page = medianOf(pageRuns);
const feed = page.feed;
const straight = medianOf(anchorRuns);
const bytes = straight.bytes;
// Every page run must have shown the whole listing and lost nothing.
const whole = pageRuns.every((r) => r.before === page.before && r.feed.received >= bytes && r.feed.bytes >= bytes);

// Keystroke to echo: a key, then its rubout, each until the shell's echo is parsed;
// also split at the echo's arrival in the page (the binding handing it to listeners).
await sleep(300);
const echo = [];
const echoArrived = [];
for (let i = 0; i < SAMPLES; i++) {
  for (const key of ["x", "\x7f"]) {
    const parsed = parsedWhen(term, () => true, 10000);
    const start = performance.now();
    arrivedAt = 0;
    term.input(key, true);
    echo.push((await parsed) - start);
    echoArrived.push(arrivedAt ? arrivedAt - start : 0);
    await sleep(5);
  }
}

// The same with two more local terminals flooding: each opened from the session list runs
// `seq` with no end; then the first terminal's tab is in front again.
const flooders = [];
for (let n = 0; n < 2; n++) {
  const { id, term: t } = await openTerminal();
  await waitFor("its prompt", () => tail(t, 2).some((l) => l.startsWith("qv$")));
  t.input("seq 1 1000000000\r", true);
  flooders.push({ id, term: t, parsed: 0 });
}
for (const f of flooders) f.sub = f.term.onWriteParsed(() => f.parsed++);
document.querySelector("[data-tab]").click();
await waitFor("the first tab in front", () => term.element.offsetParent !== null);
await sleep(1000);
const busyEcho = [];
const busyArrived = [];
for (let i = 0; i < SAMPLES; i++) {
  for (const key of ["x", "\x7f"]) {
    const parsed = parsedWhen(term, () => true, 10000);
    const start = performance.now();
    arrivedAt = 0;
    term.input(key, true);
    busyEcho.push((await parsed) - start);
    busyArrived.push(arrivedAt ? arrivedAt - start : 0);
    await sleep(5);
  }
}
const flooding = flooders.map((f) => f.parsed);
for (const f of flooders) {
  f.sub.dispose();
  f.term.input("\x03", true);
}

return {
  echo_busy_ms: busyEcho,
  echo_busy_arrived_ms: busyArrived,
  // Parsed writes of each flooding terminal while the keys were measured (they did flood).
  flood_writes: flooding,
  // The page's terminal also parsed the command's echo, the end mark and prompts: a few
  // dozen bytes above the listing's.
  ours: { ms: page.ms, bytes: whole ? feed.bytes : 0, last: page.before, discarded, writes: feed.writes,
          received: whole ? feed.received : 0, idle_ms: feed.idleMs, idle_longest_ms: feed.idleLongest,
          idle_long: feed.idleLong, runs: pageRuns.map((r) => r.ms), parse_ms: page.parseMs },
  anchor: { ms: straight.ms, bytes, last: anchorRuns.every((r) => r.last === straight.last) ? straight.last : "",
            runs: anchorRuns.map((r) => r.ms), parse_ms: straight.parseMs },
  echo_ms: echo,
  echo_arrived_ms: echoArrived,
  renderer: renderer(term),
  addons,
};
