// Side by side in one page: "session:output" payloads delivered by the binding through
// the page's event client to a handler, and the same bytes fed to xterm.js's parser.
import { onSessionOutput } from "/ipc.js";

// The payload bytes, made exactly as the back end makes them: printable lines of 100.
export function payloadBytes(size) {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i++) bytes[i] = i % 100 === 98 ? 13 : i % 100 === 99 ? 10 : 32 + ((i * 7) % 95);
  return bytes;
}

async function binding(count) {
  let received = 0;
  let bytes = 0;
  let finish;
  const finished = new Promise((resolve) => (finish = resolve));
  const unlisten = await onSessionOutput("bench", (payload) => {
    bytes += payload.data.length;
    if (++received === count) finish();
  });
  const start = performance.now();
  await window.__QUORVEL__.invoke("bench_output", { count });
  await finished;
  const ms = performance.now() - start;
  unlisten();
  return { ms, bytes };
}

async function parser(term, chunk, count) {
  const start = performance.now();
  for (let i = 0; i < count; i++) term.write(chunk);
  await new Promise((resolve) => term.write(new Uint8Array(0), resolve));
  return { ms: performance.now() - start, bytes: count * chunk.length };
}

window.runBench = async (count, size) => {
  const warmUp = Math.min(count, 8);
  await binding(warmUp);
  const ours = await binding(count);
  const term = new Terminal({ cols: 120, rows: 40, scrollback: 1000 });
  term.open(document.getElementById("terminal"));
  const chunk = payloadBytes(size);
  await parser(term, chunk, warmUp);
  const anchor = await parser(term, chunk, count);
  term.dispose();
  return { ours, anchor };
};
