#include "session_host.hpp"

namespace quorvel::test::sesscmds {

json bytes_of(const std::string& text) {
  json out = json::array();
  for (unsigned char c : text) out.push_back(c);
  return out;
}

std::string text_of(const json& bytes) {
  std::string out;
  for (const auto& b : bytes) out.push_back(static_cast<char>(b.get<int>()));
  return out;
}

}  // namespace quorvel::test::sesscmds
