#pragma once
// Finds the ports that development servers announce in terminal output
// ("Local: http://localhost:5173/", "listening on port 8000", ...), each port once
// per detector, with a framework name guessed from the same chunk.
//
// Thread-safety: the pattern tables are built once, thread-safely, and shared
// read-only. A PortDetector is a plain value: one caller at a time.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core::portforward {

struct DetectedEndpoint {
  std::string host;    // always "127.0.0.1"
  uint16_t port = 0;
  std::string scheme;  // always "http"
  std::optional<std::string> label;

  friend bool operator==(const DetectedEndpoint&, const DetectedEndpoint&) = default;
};


class PortDetector {
 public:
  // The endpoints of ports not reported before by this detector, ordered by pattern,
  // then by position in `text`, and no more once peer::kDetectedPorts were. Ports below 1024
  // are never reported. Chunks are not joined: an announcement split across two calls is
  // seen only as far as one holds it.
  std::vector<DetectedEndpoint> scan(std::string_view text);

  const std::set<uint16_t>& reported_ports() const { return reported_ports_; }

 private:
  std::set<uint16_t> reported_ports_;
};

}  // namespace quorvel::core::portforward
