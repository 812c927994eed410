/*
 * Opens a local shell that saves its token to a file, and converts text to and from JSON byte
 * arrays.
 */
#include "session_host.hpp"

namespace quorvel::test::sesscmds {

LocalShell open_shell(SessionHost& host, const std::string& name) {
  json id = host.value("create_local_session", {{"request", {{"cols", 80}, {"rows", 24}, {"shell_path", "/bin/sh"}}}});
  if (!id.is_string()) return {};
  const auto file = host.home() / (name + ".token");
  // The typed line's echo still shows $((6*7)), so written-42 appears only after printf has filled
  // the file.
  const std::string line = "printf '%s' \"$QUORVEL_MCP_TOKEN\" > '" + file.string() + "'; echo written-$((6*7))\n";
  EXPECT_TRUE(host.value("session_write", {{"sessionId", id}, {"data", bytes_of(line)}}).is_null());
  EXPECT_TRUE(host.wait_output(id, "written-42")) << host.output(id);
  return LocalShell{id.get<std::string>(), read_text(file)};
}

json bytes_of(const std::string& text) {
  json out = json::array();
  // Unsigned, so byte 0xC3 goes out as 195; a signed char would give -61.
  for (unsigned char c : text) out.push_back(c);
  return out;
}

std::string text_of(const json& bytes) {
  std::string out;
  for (const auto& b : bytes) out.push_back(static_cast<char>(b.get<int>()));
  return out;
}

}  // namespace quorvel::test::sesscmds
