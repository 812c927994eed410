#pragma once
// The events of a "text/event-stream" body, as an MCP server over HTTP answers a POST.
//
// Only "data:" fields count: each line's value (one leading space dropped) joins the
// event's data with "\n", an empty line ends the event, and the end of the body ends
// the last one. Lines end in "\n" or "\r\n"; other fields and comments are skipped.
//
// scan_sse_events hands each event's data over as it is found and holds one event at a
// time, no more than `event_limit` bytes of it: a longer event ends the scan.
//
// Pure functions, safe from any thread.
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core::mcp::transport {

enum class SseScan { Ended, Stopped, EventTooLarge };

// The same scan over a stream read piece by piece: feed() takes the bytes as they come
// and hands over each event they complete; finish() is the end of the stream, which ends
// the event under way. It holds one event's data and one unfinished line, each within
// about `event_limit` bytes: a line that grows past that ends the scan (EventTooLarge)
// before it is complete. After a result other than Ended it takes nothing more.
class SseReader {
 public:
  using OnEvent = std::function<bool(std::string_view data)>;
  explicit SseReader(std::size_t event_limit) : limit_(event_limit) {}
  SseScan feed(std::string_view bytes, const OnEvent& on_event);
  SseScan finish(const OnEvent& on_event);

 private:
  SseScan line(std::string_view line, const OnEvent& on_event);
  std::size_t limit_;
  std::string partial_;  // the unfinished line
  std::string data_;
  bool has_data_ = false;
  SseScan done_ = SseScan::Ended;
};

// Calls on_event with each event's data, in order, until it returns true (Stopped) or
// the body ends (Ended); an event whose data would pass `event_limit` bytes ends the scan
// (EventTooLarge) without being handed over. The data viewed is valid during the call.
SseScan scan_sse_events(std::string_view body, std::size_t event_limit,
                        const std::function<bool(std::string_view data)>& on_event);

// The data of each event, in order; events without a "data:" line are left out.
std::vector<std::string> sse_events(std::string_view body);

}  // namespace quorvel::core::mcp::transport
