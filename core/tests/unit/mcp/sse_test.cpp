// The data of a text/event-stream body, read without a connection.
#include "mcp/transport/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quorvel::core::mcp::transport::scan_sse_events;
using quorvel::core::mcp::transport::sse_events;
using quorvel::core::mcp::transport::SseReader;
using quorvel::core::mcp::transport::SseScan;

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

// The cap counts an event's data as joined ("a\nb" is 3 bytes); a longer event ends the
// scan without being handed over, and the events before it were.
TEST(SseEvents, ScanHoldsOneEventWithinTheCapAndStopsWhenAsked) {
  struct ScanCase {
    const char* name;
    std::string body;
    std::size_t limit;
    int stop_at;  // the event whose hand-over stops the scan; -1: none
    SseScan outcome;
    std::vector<std::string> seen;
  } cases[] = {
      {"within the cap", "data: ab\n\ndata: a\ndata: b\n\n", 3, -1, SseScan::Ended, {"ab", "a\nb"}},
      {"a joined event past the cap", "data: ab\n\ndata: ab\ndata: c\n\ndata: z\n\n", 3, -1, SseScan::EventTooLarge,
       {"ab"}},
      {"one line past the cap", "data: abcd\n\n", 3, -1, SseScan::EventTooLarge, {}},
      {"an unfinished event past the cap", "data: a\ndata: bcd", 3, -1, SseScan::EventTooLarge, {}},
      {"stopped at the second", "data: a\n\ndata: b\n\ndata: c\n\n", 8, 1, SseScan::Stopped, {"a", "b"}},
      {"stopped at the last, unterminated", "data: a\n\ndata: b", 8, 1, SseScan::Stopped, {"a", "b"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    const auto outcome = scan_sse_events(c.body, c.limit, [&](std::string_view data) {
      seen.emplace_back(data);
      return static_cast<int>(seen.size()) - 1 == c.stop_at;
    });
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(seen, c.seen) << c.name;
  }
}

// Read piece by piece, a stream gives the events and outcomes of the same text read at
// once, wherever the pieces end (inside a line, a CRLF or a character).
TEST(SseEvents, AStreamReadInPiecesScansAsTheWholeText) {
  const std::string bodies[] = {
      "event: message\r\ndata: a\r\n\r\ndata: b\r\n\r\n",
      "data: a\ndata:b\ndata:  c\n\n: ping\n\ndata: 한글\n\ndata: tail",
      "data: ab\n\ndata: ab\ndata: c\n\ndata: z\n\n",
      "data: abcdefgh",
  };
  for (const auto& body : bodies) {
    for (std::size_t limit : {std::size_t{3}, std::size_t{64}}) {
      std::vector<std::string> whole;
      const auto expected = scan_sse_events(body, limit, [&](std::string_view d) {
        whole.emplace_back(d);
        return false;
      });
      for (std::size_t step = 1; step <= 3; ++step) {
        SCOPED_TRACE(body + " / " + std::to_string(limit) + " / " + std::to_string(step));
        std::vector<std::string> pieces;
        auto on = [&](std::string_view d) {
          pieces.emplace_back(d);
          return false;
        };
        SseReader reader(limit);
        SseScan outcome = SseScan::Ended;
        for (std::size_t at = 0; at < body.size() && outcome == SseScan::Ended; at += step) {
          outcome = reader.feed(std::string_view(body).substr(at, step), on);
        }
        if (outcome == SseScan::Ended) outcome = reader.finish(on);
        EXPECT_EQ(outcome, expected);
        EXPECT_EQ(pieces, whole);
      }
    }
  }
}

// An unfinished line is not kept past the cap (with room for "data: " and a CR): the scan
// ends before the line does.
TEST(SseEvents, AnEndlessLineEndsTheScanWithinTheCap) {
  SseReader reader(16);
  const auto none = [](std::string_view) { return false; };
  EXPECT_EQ(reader.feed("data: 0123456789abcdefg", none), SseScan::Ended);
  EXPECT_EQ(reader.feed("h", none), SseScan::EventTooLarge);
  EXPECT_EQ(reader.feed("\n\n", none), SseScan::EventTooLarge);
}

}  // namespace
