#include "main/bridge_script.hpp"

#include "main/bridge_script_text.hpp"

#include <nlohmann/json.hpp>

namespace quorvel::app::shell {

namespace {

// The values go in as JSON string literals, so no label can become code; the handler's
// name is the shell's own.
std::string literal(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

void replace(std::string& text, std::string_view marker, const std::string& value) {
  const auto at = text.find(marker);
  if (at != std::string::npos) text.replace(at, marker.size(), value);
}

}  // namespace

std::string bridge_script(std::string_view label, std::string_view os, std::string_view nonce) {
  std::string s(kBridgeTemplate);
  replace(s, "@LABEL@", literal(label));
  replace(s, "@OS@", literal(os));
  replace(s, "@NONCE@", literal(nonce));
  replace(s, "@CLOSE_REQUESTED@", literal(kCloseRequestedEvent));
  replace(s, "@HANDLER@", kMessageHandler);
  return s;
}

}  // namespace quorvel::app::shell
