#include "mcp/transport/sse.hpp"

#include <optional>

namespace quorvel::core::mcp::transport {

SseScan scan_sse_events(std::string_view body, std::size_t event_limit,
                        const std::function<bool(std::string_view data)>& on_event) {
  // An event of one data line (the usual one) is handed over as a view into the body;
  // only the lines of a longer one are joined into `joined`.
  std::optional<std::string_view> single;
  std::string joined;
  bool multi = false;
  std::size_t size = 0;
  auto flush = [&]() -> bool {
    if (!single) return false;
    const bool stop = on_event(multi ? std::string_view(joined) : *single);
    single.reset();
    joined.clear();
    multi = false;
    size = 0;
    return stop;
  };
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (flush()) return SseScan::Stopped;
    } else if (line.substr(0, 5) == "data:") {
      auto v = line.substr(5);
      if (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      const std::size_t added = v.size() + (single ? 1 : 0);
      if (added > event_limit - size) return SseScan::EventTooLarge;
      size += added;
      if (!single) {
        single = v;
      } else {
        if (!multi) {
          joined.assign(*single);
          multi = true;
        }
        joined.push_back('\n');
        joined.append(v);
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (flush()) return SseScan::Stopped;
  return SseScan::Ended;
}

std::vector<std::string> sse_events(std::string_view body) {
  std::vector<std::string> events;
  scan_sse_events(body, std::numeric_limits<std::size_t>::max(), [&events](std::string_view data) {
    events.emplace_back(data);
    return false;
  });
  return events;
}

}  // namespace quorvel::core::mcp::transport
