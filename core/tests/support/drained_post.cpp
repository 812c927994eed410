/*
 * Sends one POST over a fresh loopback connection and counts the answer instead of keeping it.
 * Received bytes are stored only up to the read that completes the head; after that each read
 * reuses the same buffer and only the total grows.
 */
#include "support/drained_post.hpp"

#include "support/loopback_socket.hpp"

#include <cstdlib>

namespace quorvel::test {

DrainedAnswer post_drained(std::uint16_t port, const std::string& token, const std::string& body) {
  DrainedAnswer a;
  const int fd = connect_loopback(port);
  if (fd < 0) return a;
  const std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quorvel-Token: " + token +
                          "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string head;
  std::size_t total = 0, head_end = std::string::npos;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
    if (head_end == std::string::npos) {
      head.append(buf, static_cast<std::size_t>(n));
      head_end = head.find("\r\n\r\n");
      if (head_end != std::string::npos) a.start = head.substr(head_end + 4, 200);
    }
  }
  ::close(fd);
  // The code follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200.
  if (head.size() > 12) a.status = std::atoi(head.c_str() + 9);
  // 1000 bytes received with the blank line at 120 leave 1000 - 124 = 876.
  if (head_end != std::string::npos) a.body = total - (head_end + 4);
  return a;
}

}  // namespace quorvel::test
