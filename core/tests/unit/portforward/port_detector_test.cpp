/*
 * Feeds terminal output to PortDetector::scan and checks which local endpoints it reports. A
 * detector remembers the ports it has reported, so results depend on the earlier scans of the same
 * object, while a second detector starts afresh. Ports from 1024 to 65535 qualify, up to a fixed
 * number per detector, and a label comes from a framework name in the same chunk.
 */
#include "portforward/port_detector.hpp"
#include "util/peer_limits.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace quorvel::core::portforward;
namespace peer = quorvel::core::peer;

namespace {

DetectedEndpoint ep(uint16_t port, std::optional<std::string> label = std::nullopt) {
  return DetectedEndpoint{"127.0.0.1", port, "http", std::move(label)};
}

}  // namespace

namespace quorvel::core::portforward {
// GoogleTest finds this function through the argument's namespace, so it must stay in the one
// DetectedEndpoint belongs to. Without it, failures would print the endpoints as raw bytes.
void PrintTo(const DetectedEndpoint& e, std::ostream* os) {
  *os << e.scheme << "://" << e.host << ":" << e.port << " " << e.label.value_or("(no label)");
}
}  // namespace quorvel::core::portforward

TEST(PortDetector, SingleChunkTable) {
  struct Case {
    std::string text;
    std::vector<DetectedEndpoint> expected;
  };
  // At most five digits are taken: 123456 gives 12345, while 99999 and 65536 fit in five digits
  // and are dropped as out of range. Results are not sorted by number: 4001 stays before 4000, as
  // in the text.
  const Case cases[] = {
      // Vite's banner: pattern 1 finds 5173 first, pattern 5 finds it again (already reported).
      {"\n  VITE v5.0.0  ready in 312 ms\n\n  ➜  Local:   http://localhost:5173/\n  ➜  Network: use --host\n",
       {ep(5173, "Vite")}},
      {"Listening on port 8000", {ep(8000)}},
      {"listening on 3000", {ep(3000)}},
      {"LISTENING\tON\u00a0PORT\u20038080", {ep(8080)}},  // Unicode white space (NBSP, em space)
      {"Started server on 0.0.0.0:8080", {ep(8080)}},
      {"Tomcat started on localhost:8081 (Spring)", {ep(8081, "Spring Boot")}},
      {"https://127.0.0.1:8443", {ep(8443)}},
      {"http://localhost:80 and listening on port 443", {}},
      {"http://localhost:1023 http://localhost:1024", {ep(1024)}},
      {"http://localhost:99999", {}},
      {"http://localhost:65535 http://localhost:65536", {ep(65535)}},
      {"http://localhost:123456", {ep(12345)}},
      {"HTTP://LOCALHOST:3000", {}},
      {"ready - started server on 0.0.0.0:3000, url: http://localhost:3000 (next)", {ep(3000, "Next.js")}},
      {"Django and Flask both: http://127.0.0.1:5000", {ep(5000, "Django")}},
      {"Uvicorn running on http://127.0.0.1:8001 (FastAPI)", {ep(8001, "FastAPI")}},
      {"a http://localhost:4001 b http://localhost:4000 c listening on 4002", {ep(4001), ep(4000), ep(4002)}},
      {"Development server running at http://localhost:4200/", {ep(4200)}},
      // Non-ASCII decimal digits are digits to the pattern but make no port.
      {"http://localhost:\u0663\u0660\u0660\u0660", {}},
      {"http://localhost:3000\u0663", {}},
      {"no announcement here", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // Ports such as 3000 and 8080 occur in several rows, so a shared detector would keep silent
    // about the later ones.
    PortDetector d;
    EXPECT_EQ(d.scan(c.text), c.expected) << c.text;
  }
}

TEST(PortDetector, APortIsReportedOncePerDetector) {
  PortDetector a;
  // Label names match in any case: "vite" here and "VITE" in the table both give "Vite".
  EXPECT_EQ(a.scan("Local: http://localhost:5173/ vite"), std::vector{ep(5173, "Vite")});
  // Later chunks: the same port never again, even under another pattern or label.
  EXPECT_TRUE(a.scan("listening on port 5173 (express)").empty());
  EXPECT_EQ(a.scan("http://localhost:5174 express"), std::vector{ep(5174, "Express")});
  // Ports below 1024 are not remembered and stay unreported.
  EXPECT_TRUE(a.scan("http://localhost:80").empty());
  EXPECT_TRUE(a.scan("http://localhost:80").empty());
  EXPECT_EQ(a.reported_ports(), (std::set<uint16_t>{5173, 5174}));
  // Another session's detector reports it again.
  PortDetector b;
  EXPECT_EQ(b.scan("listening on port 5173"), std::vector{ep(5173)});
}

// Every port there is, announced in one chunk or line by line: the first ones, up to the
// bound, and nothing after it.
TEST(PortDetector, ReportsTheFirstPortsUpToItsBound) {
  for (const bool one_chunk : {true, false}) {
    PortDetector d;
    std::string all;
    std::vector<DetectedEndpoint> got;
    // The counter is wider than a port on purpose: a uint16_t would wrap from 65535 to 0 and the
    // loop would not end.
    for (uint32_t port = 1024; port <= 65535; ++port) {
      const std::string line = "  Local: http://localhost:" + std::to_string(port) + "\r\n";
      if (one_chunk) {
        all += line;
      } else {
        for (auto& e : d.scan(line)) got.push_back(std::move(e));
      }
    }
    if (one_chunk) got = d.scan(all);
    std::vector<DetectedEndpoint> first;
    // The expected ports run from 1024 to 1024 + kDetectedPorts - 1, in the order they were
    // announced.
    for (uint16_t i = 0; i < peer::kDetectedPorts; ++i) first.push_back(ep(static_cast<uint16_t>(1024 + i)));
    EXPECT_EQ(got, first) << (one_chunk ? "one chunk" : "line by line");
    EXPECT_EQ(d.reported_ports().size(), peer::kDetectedPorts);
    // Port 5173 was announced in the loop, so it was either reported already or came after the
    // bound was reached. Both must keep it silent.
    EXPECT_TRUE(d.scan("http://localhost:5173").empty());
  }
}

TEST(PortDetector, ChunksAreNotJoined) {
  PortDetector d;
  EXPECT_EQ(d.scan("http://localhost:30"), std::vector<DetectedEndpoint>{});  // 30 < 1024
  EXPECT_TRUE(d.scan("00/").empty());
  // 300 is below 1024 too and is not remembered, so the complete 3001 in the next chunk is still
  // reported.
  EXPECT_EQ(d.scan("http://localhost:300"), std::vector<DetectedEndpoint>{});
  EXPECT_EQ(d.scan("http://localhost:3001"), std::vector{ep(3001)});
  // The same holds for a phrase: neither half matches a pattern alone.
  EXPECT_TRUE(d.scan("listening on").empty());
  EXPECT_TRUE(d.scan(" port 7000").empty());
}

TEST(PortDetector, InvalidUtf8AndConcurrentDetectors) {
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized after, so each thread writes its own element
  // without a lock. The joins come before the results are read.
  std::vector<std::vector<DetectedEndpoint>> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] {
      PortDetector d;
      // 0xFF and 0xFE cannot occur in UTF-8, and 0xC3 lacks its second byte. Such bytes around the
      // address must not hide it.
      results[i] = d.scan("\xff\xfe http://localhost:8080 \xc3");
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, std::vector{ep(8080)});
}
