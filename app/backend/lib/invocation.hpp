#pragma once
// One invocation as the page (through the desktop shell) or a test pipe (through the test
// host) sends it: a JSON object naming a command, its arguments and, per channel, an id,
// a window and a nonce. Pure: no I/O, no state; each caller words the refusal its own way.
#include "util/expected.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::app {

// What a channel asks of an invocation beyond `cmd` and `args`.
struct InvocationRules {
  // "id": required, an integer or a string (the test host answers by it).
  bool id = false;
  // "window": optional, a string; absent or null reads as "main".
  bool window = false;
  // "nonce": required, a string equal to this one (compared in constant time).
  std::optional<std::string_view> nonce;
};

struct Invocation {
  std::string id;  // the id as JSON text; empty unless the rules ask for one
  std::string cmd;
  nlohmann::json args;  // always an object
  std::string window;   // empty unless the rules ask for one
};

struct InvocationError {
  // The nonce and a missing `cmd` apart, since the shell words those two its own way.
  enum class Kind { Malformed, Nonce, MissingCmd };
  Kind kind;
  std::string text;  // what was wrong, without a channel's prefix
  std::string id;    // the id as JSON text when it was read before the fault, else "null"
};

// Text (one whole JSON document, keys unique at every level) to an invocation, checking
// in this order: the text, its shape, the nonce, the id, `cmd`, `args`, `window`.
core::util::Expected<Invocation, InvocationError> parse_invocation(std::string_view text,
                                                                   const InvocationRules& rules);

}  // namespace quorvel::app
