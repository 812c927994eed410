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

// Calls on_event with each event's data, in order, until it returns true (Stopped) or
// the body ends (Ended); an event whose data would pass `event_limit` bytes ends the scan
// (EventTooLarge) without being handed over. The data viewed is valid during the call.
SseScan scan_sse_events(std::string_view body, std::size_t event_limit,
                        const std::function<bool(std::string_view data)>& on_event);

// The data of each event, in order; events without a "data:" line are left out.
std::vector<std::string> sse_events(std::string_view body);

}  // namespace quorvel::core::mcp::transport
