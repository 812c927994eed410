// The data of a text/event-stream body, read without a connection.
#include "mcp/transport/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quorvel::core::mcp::transport::sse_events;

struct Case {
  const char* name;
  std::string body;
  std::vector<std::string> events;
};

TEST(SseEvents, Table) {
  const Case cases[] = {
      {"empty body", "", {}},
      {"one event", "data: {\"id\":1}\n\n", {"{\"id\":1}"}},
      {"no blank line at the end", "data: a", {"a"}},
      {"CRLF lines", "event: message\r\ndata: a\r\n\r\ndata: b\r\n\r\n", {"a", "b"}},
      {"lines of one event joined", "data: a\ndata:b\ndata:  c\n\n", {"a\nb\n c"}},
      {"empty data counts", "data:\n\n", {""}},
      {"other fields and comments skipped", ": ping\nid: 7\nretry: 10\n\n", {}},
      {"blank lines between events", "\n\ndata: a\n\n\n\ndata: b\n", {"a", "b"}},
      {"a lone CR stays in the line", "data: a\rb\n\n", {"a\rb"}},
      {"field name is case-sensitive", "Data: a\n\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sse_events(c.body), c.events) << c.name;
}

}  // namespace
