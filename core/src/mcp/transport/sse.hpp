#pragma once
// The events of a "text/event-stream" body, as an MCP server over HTTP answers a POST.
//
// Only "data:" fields count: each line's value (one leading space dropped) joins the
// event's data with "\n", an empty line ends the event, and the end of the body ends
// the last one. Lines end in "\n" or "\r\n"; other fields and comments are skipped.
//
// Pure function, safe from any thread.
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core::mcp::transport {

// The data of each event, in order; events without a "data:" line are left out.
std::vector<std::string> sse_events(std::string_view body);

}  // namespace quorvel::core::mcp::transport
