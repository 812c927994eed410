#include "main/bridge_script.hpp"

#include <nlohmann/json.hpp>

namespace quorvel::app::shell {

namespace {

// Runs before any page script, so the built-ins it keeps are the originals.
//   invoke  posts {nonce, cmd, args} as one JSON text; the shell answers with
//           {"ok":true,"value":…} or {"ok":false,"error":"…"}; the error rejects as a
//           plain string.
//   _d      the shell's delivery of events, called by the shell's module in the web
//           process: one JSON text holding [[name, payload], …] in emission order, and
//           a Uint8Array of the output entries' bytes one after another; an entry
//           [name, payload, 1, n, seq] has the next n of them as its payload.data, a
//           view over that one buffer (the bytes are most of a delivery: they are
//           neither copied nor parsed as JSON). Once every handler of such an
//           entry is done with it (a handler may answer a promise: its terminal has
//           parsed the bytes), the shell is told its seq, a batch of them at a time:
//           until then the bytes count against their session's output in flight.
//   listen  of the close request also tells the shell when the first listener comes and
//           the last one goes: only while one listens does a close wait for the page.
constexpr std::string_view kTemplate = R"JS((() => {
  "use strict";
  const LABEL = @LABEL@;
  const OS = @OS@;
  const NONCE = @NONCE@;
  const CLOSE_REQUESTED = @CLOSE_REQUESTED@;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.@HANDLER@;
  if (!port || window.__QUORVEL__) return;
  const post = port.postMessage.bind(port);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const reportError = console.error.bind(console);
  const subarray = Uint8Array.prototype.subarray;
  const allSettled = Promise.allSettled.bind(Promise);
  const later = window.queueMicrotask.bind(window);
  const listeners = new Map();
  let nextListener = 1;

  function invoke(cmd, args) {
    let message;
    try {
      message = stringify({ nonce: NONCE, cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject("invalid arguments: " + String(e && e.message ? e.message : e));
    }
    return post(message).then(
      (text) => {
        const answer = parse(text);
        if (answer.ok) return answer.value;
        throw answer.error;
      },
      (e) => {
        throw String(e && e.message ? e.message : e);
      },
    );
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("listen needs a handler function");
    const name = String(event);
    const id = nextListener++;
    let set = listeners.get(name);
    if (!set) {
      set = new Map();
      listeners.set(name, set);
      if (name === CLOSE_REQUESTED) tellShell("plugin:event|listen", name);
    }
    set.set(id, handler);
    let active = true;
    return Promise.resolve(() => {
      if (!active) return;
      active = false;
      const s = listeners.get(name);
      if (!s) return;
      s.delete(id);
      if (s.size === 0) {
        listeners.delete(name);
        if (name === CLOSE_REQUESTED) tellShell("plugin:event|unlisten", name);
      }
    });
  }

  function tellShell(cmd, event) {
    invoke(cmd, { event }).catch((e) => reportError("listener registration failed:", e));
  }

  // Output entries taken in since the last report, told to the shell in one message.
  let consumed = [];
  function report() {
    const seqs = consumed;
    consumed = [];
    post(stringify({ nonce: NONCE, cmd: "plugin:event|consumed", args: { seqs } })).catch(() => {});
  }
  function taken(seq) {
    if (consumed.push(seq) === 1) later(report);
  }

  function deliver(batchText, bytes) {
    const batch = parse(batchText);
    let at = 0;
    for (const [event, payload, packed, size, seq] of batch) {
      const from = at;
      if (packed) at += size;
      const set = listeners.get(event);
      let waits = null;
      if (set) {
        if (packed) payload.data = subarray.call(bytes, from, at);
        for (const handler of Array.from(set.values())) {
          try {
            const done = handler({ event, payload });
            if (packed && done && typeof done.then === "function") (waits || (waits = [])).push(done);
          } catch (e) {
            reportError("event handler failed:", event, e);
          }
        }
      }
      if (!packed) continue;
      if (waits === null) taken(seq);
      else allSettled(waits).then(() => taken(seq));
    }
  }

  const bridge = { label: LABEL, os: OS, invoke, listen };
  Object.defineProperty(bridge, "_d", { value: deliver, enumerable: false });
  Object.freeze(bridge);
  Object.defineProperty(window, "__QUORVEL__", { value: bridge, enumerable: false, configurable: false, writable: false });
})();
)JS";

std::string literal(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

void replace(std::string& text, std::string_view marker, const std::string& value) {
  const auto at = text.find(marker);
  if (at != std::string::npos) text.replace(at, marker.size(), value);
}

}  // namespace

std::string bridge_script(std::string_view label, std::string_view os, std::string_view nonce) {
  std::string s(kTemplate);
  replace(s, "@LABEL@", literal(label));
  replace(s, "@OS@", literal(os));
  replace(s, "@NONCE@", literal(nonce));
  replace(s, "@CLOSE_REQUESTED@", literal(kCloseRequestedEvent));
  replace(s, "@HANDLER@", kMessageHandler);
  return s;
}

}  // namespace quorvel::app::shell
