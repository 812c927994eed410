// The relay's status and stop through the test host: a stop closes the listener and the
// connections it holds open, a new start listens again, and a listener out of descriptors
// pauses instead of spinning.
#include "support/loopback_socket.hpp"
#include "../../support/test_host.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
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

  // One in the middle of its request head, one idle that never sent a request; and one
  // whose request was refused for want of a token, which the relay closes after its answer.
  int kept = connect_loopback(port);
  int idle = connect_loopback(port);
  int refused = connect_loopback(port);
  ASSERT_GE(kept, 0);
  ASSERT_GE(idle, 0);
  ASSERT_GE(refused, 0);
  const std::string request = "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
  ASSERT_EQ(::write(refused, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string answer;
  EXPECT_EQ(read_until(refused, answer, "", std::chrono::seconds(30)), ReadEnd::Closed) << answer;
  EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
  ::close(refused);
  const std::string half = "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(::write(kept, half.data(), half.size()), static_cast<ssize_t>(half.size()));
  // Both stay open while the relay runs (their time limits are seconds away).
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

// The lines of `text` that contain `needle`.
std::size_t count_lines(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The host for a test that takes all its descriptors. In sanitizer builds it runs with
// the vptr shim (app/tests/vptr_shim): UBSan's vptr check needs a pipe, which such a
// process cannot open.
quorvel::test::LineChild::Env starved_host_env() {
  quorvel::test::LineChild::Env env;
#ifdef QUORVEL_VPTR_SHIM_PATH
  env["LD_PRELOAD"] = QUORVEL_VPTR_SHIM_PATH;
  // The shim comes before the ASan runtime in the library list; it intercepts nothing
  // that ASan does.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + (asan != nullptr && *asan ? ":" : "") +
                        "verify_asan_link_order=0";
#endif
  return env;
}

TEST(RelayCommands, OutOfDescriptorsTheListenerPausesAndRecovers) {
  TestHost host(starved_host_env(), {"--relay-port=0"});
  json port_value = host.value("mcp_start_relay");
  ASSERT_TRUE(port_value.is_number_unsigned());
  const auto port = port_value.get<std::uint16_t>();

  // Leave the host a few descriptors, then take them with idle connections; the rest wait
  // in the listen backlog, where every accept fails with "Too many open files".
  const auto host_fds = [&host] {
    std::size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(host.pid()) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
      ++n;
    }
    return n;
  };
  const std::size_t open_now = host_fds();
  rlimit lim{};
  ASSERT_EQ(::prlimit(host.pid(), RLIMIT_NOFILE, nullptr, &lim), 0);
  std::vector<int> held;
  // Whatever happens below, the host gets its descriptors back (its leak check at exit
  // needs some).
  struct Restore {
    pid_t pid;
    rlimit lim;
    std::vector<int>& held;
    ~Restore() {
      for (int fd : held) ::close(fd);
      (void)::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr);
    }
  } restore{host.pid(), lim, held};
  rlimit low = lim;
  low.rlim_cur = open_now + 8;
  ASSERT_EQ(::prlimit(host.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  for (int i = 0; i < 24; ++i) {
    int error = 0;
    int fd = connect_loopback(port, &error);
    ASSERT_GE(fd, 0) << i << ": " << std::strerror(error);
    held.push_back(fd);
  }
  const std::string failure = "TCP accept 실패";
  for (int i = 0; i < 100 && count_lines(host.stderr_text(), failure) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(count_lines(host.stderr_text(), failure), 1u) << "the descriptors never ran out";
  EXPECT_NE(host.stderr_text().find("Too many open files"), std::string::npos) << host.stderr_text().substr(0, 2000);
  // Over two seconds of failing accepts: a line a second at most, not one per try.
  const std::size_t before = count_lines(host.stderr_text(), failure);
  const auto window_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Commands are answered meanwhile.
  EXPECT_EQ(host.value("mcp_relay_status"), (json{{"port", port}, {"running", true}}));
  const auto window = std::chrono::duration<double>(std::chrono::steady_clock::now() - window_start).count();
  const std::size_t during = count_lines(host.stderr_text(), failure) - before;
  EXPECT_LE(during, static_cast<std::size_t>(window) + 2) << host.stderr_text().substr(0, 2000);

  // Descriptors come free: a request is answered again within a second. They are free
  // once the host has closed its ends of the held connections (a loaded host takes a
  // while to see them go), not when this side closes its own.
  for (int fd : held) ::close(fd);
  held.clear();
  for (int i = 0; i < 200 && host_fds() > open_now + 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  const auto freed = std::chrono::steady_clock::now();
  int error = 0;
  int fd = connect_loopback(port, &error);
  // A refused connection means the host has gone: what it logged says why.
  ASSERT_GE(fd, 0) << std::strerror(error) << "; host stderr:\n" << host.stderr_text().substr(0, 4000);
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quorvel-Token: unknown\r\n"
                              "Content-Length: 2\r\n\r\n{}";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string answer;
  EXPECT_EQ(read_until(fd, answer, R"({"error":"유효하지 않은 토큰"})", std::chrono::seconds(10)), ReadEnd::Found)
      << answer << "; host stderr:\n" << host.stderr_text().substr(0, 4000);
  EXPECT_LT(std::chrono::steady_clock::now() - freed, std::chrono::milliseconds(1000));
  EXPECT_EQ(answer.rfind("HTTP/1.1 401 ", 0), 0u) << answer;
  ::close(fd);
}

}  // namespace
