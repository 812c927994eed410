// A server's body is arbitrary bytes: the reader never crashes, yields no more events
// than the body has "data:" lines, and events written back as a stream read again as
// the same events.
#include "mcp/transport/sse.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quorvel::core::mcp::transport::sse_events;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto events = sse_events(body);

  size_t data_lines = 0;
  for (size_t pos = 0; (pos = body.find("data:", pos)) != std::string_view::npos; pos += 5) ++data_lines;
  if (events.size() > data_lines) std::abort();

  // A line of an event that ends in CR would lose it on the way back: "\r\n" ends a line.
  std::string again;
  for (const auto& e : events) {
    size_t start = 0;
    while (true) {
      size_t nl = e.find('\n', start);
      std::string_view line = std::string_view(e).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (!line.empty() && line.back() == '\r') return 0;
      again += "data: ";
      again += line;
      again += '\n';
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    again += '\n';
  }
  if (sse_events(again) != events) std::abort();
  return 0;
}
