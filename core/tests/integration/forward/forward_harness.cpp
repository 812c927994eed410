/*
 * Blocking probes that show, from the client's side, whether a loopback port refuses connections
 * and whether an open connection gets ended. A connection is made on construction and held without
 * sending; a failed connect leaves a negative descriptor, which the wait and the destructor check
 * for.
 */
#include "integration/forward/forward_harness.hpp"

#include "support/loopback_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvel::test {

bool connect_refused(uint16_t port) {
  int error = 0;
  int fd = connect_loopback(port, &error);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  // Any other connect failure does not count as refused.
  return error == ECONNREFUSED;
}

HeldConnection::HeldConnection(uint16_t port) {
  int error = 0;
  fd_ = connect_loopback(port, &error);
}

HeldConnection::~HeldConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool HeldConnection::closed_by_peer(std::chrono::seconds limit) {
  if (fd_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, so neither is taken for a
    // close.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    // Data from the peer is read and dropped; the wait goes on within the same deadline.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;  // end of file or reset
  }
}

}  // namespace quorvel::test
