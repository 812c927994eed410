#include "mcp/transport/sse.hpp"

namespace quorvel::core::mcp::transport {

std::vector<std::string> sse_events(std::string_view body) {
  std::vector<std::string> events;
  std::string data;
  bool has_data = false;
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (has_data) events.push_back(data);
      data.clear();
      has_data = false;
    } else if (line.substr(0, 5) == "data:") {
      auto v = line.substr(5);
      if (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      if (has_data) data.push_back('\n');
      data.append(v);
      has_data = true;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (has_data) events.push_back(data);
  return events;
}

}  // namespace quorvel::core::mcp::transport
