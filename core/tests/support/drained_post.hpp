#pragma once
// A POST to the relay whose answer is read and dropped as it comes, so that a caller
// measuring memory holds nothing of it.
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel::test {

struct DrainedAnswer {
  int status = 0;       // 0: no connection, or no answer head
  std::size_t body = 0;  // the body's bytes
  std::string start;     // its first 200 bytes
};

// `body` to /mcp on 127.0.0.1:port with the token, on a connection of its own.
DrainedAnswer post_drained(std::uint16_t port, const std::string& token, const std::string& body);

}  // namespace quorvel::test
