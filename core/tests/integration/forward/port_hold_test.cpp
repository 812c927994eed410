// The held port the fixtures give their servers: refused and closed to everyone while
// held, open to a server that listens with SO_REUSEADDR, free again once let go.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "fixtures/process.hpp"
#include "integration/forward/forward_harness.hpp"

namespace {

using quorvel::test::PortHold;

// errno of a bind to 127.0.0.1:port, without or with SO_REUSEADDR; 0 when it bound.
int bind_error(uint16_t port, bool reuse) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

TEST(PortHold, NoOneElseBindsTheHeldPortAndAConnectionIsRefused) {
  const PortHold hold;
  ASSERT_NE(hold.port(), 0);
  EXPECT_EQ(bind_error(hold.port(), false), EADDRINUSE) << std::strerror(bind_error(hold.port(), false));
  EXPECT_TRUE(quorvel::test::connect_refused(hold.port()));
  // The ports the kernel hands out skip it.
  for (int i = 0; i < 50; ++i) EXPECT_NE(PortHold().port(), hold.port());
}

TEST(PortHold, AServerWithReuseAddrListensThereAndNoOneElse) {
  PortHold hold;
  const uint16_t port = hold.port();
  quorvel::test::PythonHttpServer http(std::move(hold));
  ASSERT_EQ(http.port(), port);
  EXPECT_EQ(quorvel::test::curl_status("http://127.0.0.1:" + std::to_string(port) + "/index.html"), "200");
  // With the server listening, a second SO_REUSEADDR socket cannot bind there either.
  EXPECT_EQ(bind_error(port, true), EADDRINUSE);
}

TEST(PortHold, LettingGoFreesThePort) {
  uint16_t port = 0;
  {
    std::optional<PortHold> first(std::in_place);
    port = first->port();
    const PortHold moved(std::move(*first));
    first.reset();  // a hold moved from lets go of nothing
    EXPECT_EQ(moved.port(), port);
    EXPECT_EQ(bind_error(port, false), EADDRINUSE);
  }
  EXPECT_EQ(bind_error(port, false), 0);
}

}  // namespace
