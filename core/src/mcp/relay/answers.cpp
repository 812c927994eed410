#include "mcp/relay/answers.hpp"

#include "util/json_writer.hpp"

#include <utility>

namespace quorvel::core::mcp::relay {

namespace {

// A JSON-RPC answer up to its `member` ("result" or "error"), whose value comes next.
util::json::TextWriter jsonrpc_envelope(const std::optional<types::JsonRpcId>& id, std::string_view member) {
  util::json::TextWriter w;
  w.begin_object();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("id");
  if (id) {
    util::json::write_value(w, *id);
  } else {
    w.null();
  }
  w.key(member);
  return w;
}

}  // namespace

HttpAnswer json_response(unsigned status, const util::json::Json& body) {
  HttpAnswer a;
  a.status = status;
  a.body.reserve(128);
  a.body = util::json::dump(body);
  return a;
}

HttpAnswer error_response(unsigned status, std::string_view text) {
  util::json::TextWriter w;
  w.begin_object();
  w.key("error");
  w.string(text);
  w.end_object();
  return HttpAnswer{status, w.take(), true};
}

HttpAnswer jsonrpc_error_response(const std::optional<types::JsonRpcId>& id, std::int64_t code,
                                  std::string_view message) {
  util::json::TextWriter w = jsonrpc_envelope(id, "error");
  w.begin_object();
  w.key("code");
  w.integer(code);
  w.key("message");
  w.string(message);
  w.end_object();
  w.end_object();
  return HttpAnswer{200, w.take(), true};
}

HttpAnswer jsonrpc_result_response(const std::optional<types::JsonRpcId>& id, const util::json::Json& result) {
  util::json::TextWriter w = jsonrpc_envelope(id, "result");
  w.value(result);
  w.end_object();
  return HttpAnswer{200, w.take(), true};
}

HttpAnswer jsonrpc_result_response(const std::optional<types::JsonRpcId>& id,
                                   std::shared_ptr<const std::string> result_text) {
  util::json::TextWriter w = jsonrpc_envelope(id, "result");
  // The text of the result follows the key; the object is closed in `tail`.
  HttpAnswer a{200, w.take(), true};
  a.shared = std::move(result_text);
  // Not `= "}"`: gcc 12 takes a one-character literal assigned to a string for an
  // overlapping copy (its bug 105329).
  a.tail.push_back('}');
  return a;
}

HttpAnswer accepted_response() { return HttpAnswer{202, {}, false}; }

}  // namespace quorvel::core::mcp::relay
