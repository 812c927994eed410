/*
 * Turns one JSON text into an Invocation or the first fault found. The checks run in a fixed
 * order, and each returns at once, so later fields are not looked at after a failure. The id is
 * read early so that faults in the fields after it can carry it back to the caller.
 */
#include "lib/invocation.hpp"

#include "lib/strict_json.hpp"
#include "util/json_reader.hpp"
#include "util/random.hpp"

namespace quorvel::app {

namespace {

using Json = nlohmann::json;
using Kind = InvocationError::Kind;

// The default id serves the faults raised before an id has been read.
core::util::Unexpected<InvocationError> fault(Kind kind, std::string text, std::string id = "null") {
  return core::util::unexpected(InvocationError{kind, std::move(text), std::move(id)});
}

}  // namespace

core::util::Expected<Invocation, InvocationError> parse_invocation(std::string_view text,
                                                                   const InvocationRules& rules) {
  auto parsed = core::util::json::parse_document(text);
  if (!parsed) return fault(Kind::Malformed, parsed.error());
  // Runs before any lookup, since a lookup by key yields one value and would hide the repeat.
  if (auto* key = first_repeated_key(parsed->root, parsed->duplicates)) {
    return fault(Kind::Malformed, core::util::json::duplicate_field(*key));
  }
  Json& doc = parsed->root;
  if (!doc.is_object()) return fault(Kind::Malformed, "expected a JSON object");
  if (rules.nonce) {
    auto nonce = doc.find("nonce");
    // The string test must come before get_ref, which throws on another type.
    if (nonce == doc.end() || !nonce->is_string() ||
        !core::util::constant_time_equal(nonce->get_ref<const std::string&>(), *rules.nonce)) {
      return fault(Kind::Nonce, "nonce does not match");
    }
  }
  Invocation inv;
  if (rules.id) {
    auto id = doc.find("id");
    if (id == doc.end()) return fault(Kind::Malformed, "missing field `id`");
    if (!id->is_string() && !id->is_number_integer()) return fault(Kind::Malformed, "`id` must be an integer or a string");
    // Kept as JSON text, so 7 and "7" stay distinct; 1.5 was refused above.
    inv.id = id->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // The conditional yields a temporary string, whose life this reference extends to the end of the
  // function.
  const std::string& known_id = rules.id ? inv.id : std::string("null");
  auto cmd = doc.find("cmd");
  if (cmd == doc.end()) return fault(Kind::MissingCmd, "missing field `cmd`", known_id);
  if (!cmd->is_string()) return fault(Kind::Malformed, "`cmd` must be a string", known_id);
  inv.cmd = cmd->get<std::string>();
  auto args = doc.find("args");
  // Absent and null both become an empty object, so `args` can be searched by key without a
  // further test.
  if (args == doc.end() || args->is_null()) {
    inv.args = Json::object();
  } else if (args->is_object()) {
    inv.args = std::move(*args);
  } else {
    return fault(Kind::Malformed, "`args` must be an object", known_id);
  }
  if (rules.window) {
    auto window = doc.find("window");
    if (window == doc.end() || window->is_null()) {
      inv.window = "main";
    } else if (window->is_string()) {
      inv.window = window->get<std::string>();
    } else {
      return fault(Kind::Malformed, "`window` must be a string", known_id);
    }
  }
  return inv;
}

}  // namespace quorvel::app
