// The relay's status and stop through the test host: a stop closes the listener and the
// connections it holds open, and a new start listens again.
#include "support/loopback_socket.hpp"
#include "../../support/test_host.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using quorvel::test::connect_loopback;
using quorvel::test::TestHost;

enum class ReadEnd { Found, Closed, TimedOut };

// Reads into `got` until `needle` has arrived (never, when empty), the peer closes, or
// `limit` passes.
ReadEnd read_until(int fd, std::string& got, const std::string& needle, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!needle.empty() && got.find(needle) != std::string::npos) return ReadEnd::Found;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ReadEnd::TimedOut;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return ReadEnd::Closed;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(RelayCommands, StatusFollowsStartAndStop) {
  {
    // The shipped port until a start; a stop of a stopped relay changes nothing.
    TestHost host;
    EXPECT_EQ(host.value_text("mcp_relay_status"), R"({"port":9800,"running":false})");
    EXPECT_EQ(host.value("mcp_stop_relay"), json());
    EXPECT_EQ(host.value_text("mcp_relay_status"), R"({"port":9800,"running":false})");
  }
  TestHost host({}, {"--relay-port=0"});
  EXPECT_EQ(host.value("mcp_relay_status"), (json{{"port", 0}, {"running", false}}));
  json port = host.value("mcp_start_relay");
  ASSERT_TRUE(port.is_number_unsigned()) << port.dump();
  ASSERT_NE(port, 0);
  EXPECT_EQ(host.value("mcp_relay_status"), (json{{"port", port}, {"running", true}}));
  const std::size_t events = host.events().size();
  for (int i = 0; i < 2; ++i) {
    json stopped = host.call("mcp_stop_relay");
    EXPECT_EQ(stopped, (json{{"id", stopped["id"]}, {"ok", true}, {"value", nullptr}}));
    // The port it last had stays.
    EXPECT_EQ(host.value("mcp_relay_status"), (json{{"port", port}, {"running", false}}));
  }
  EXPECT_EQ(host.events().size(), events);
  // A new start listens on the same port again.
  EXPECT_EQ(host.value("mcp_start_relay"), port);
  EXPECT_EQ(host.value("mcp_relay_status"), (json{{"port", port}, {"running", true}}));
}

TEST(RelayCommands, StopClosesConnectionsHeldOpen) {
  TestHost host({}, {"--relay-port=0"});
  json port_value = host.value("mcp_start_relay");
  ASSERT_TRUE(port_value.is_number_unsigned());
  const auto port = port_value.get<std::uint16_t>();

  // One kept alive after an answer, one idle that never sent a request.
  int kept = connect_loopback(port);
  int idle = connect_loopback(port);
  ASSERT_GE(kept, 0);
  ASSERT_GE(idle, 0);
  const std::string request = "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
  ASSERT_EQ(::write(kept, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string answer;
  ASSERT_EQ(read_until(kept, answer, "\r\n\r\n", std::chrono::seconds(30)), ReadEnd::Found) << answer;
  EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << answer;
  // Both stay open while the relay runs (the idle time-out is minutes away).
  for (int fd : {kept, idle}) {
    std::string early;
    EXPECT_EQ(read_until(fd, early, "", std::chrono::seconds(1)), ReadEnd::TimedOut) << early;
  }

  EXPECT_EQ(host.value("mcp_stop_relay"), json());
  std::string rest;
  EXPECT_EQ(read_until(kept, rest, "", std::chrono::seconds(30)), ReadEnd::Closed) << rest;
  EXPECT_EQ(read_until(idle, rest, "", std::chrono::seconds(30)), ReadEnd::Closed) << rest;
  ::close(kept);
  ::close(idle);
  int again = connect_loopback(port);
  EXPECT_EQ(again, -1);
  if (again >= 0) ::close(again);
}

}  // namespace
