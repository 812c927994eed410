// Terminal output is arbitrary bytes: scan must never crash, must report each port
// once, and only ports from 1024 up, with the fixed host and scheme.
#include "portforward/port_detector.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quorvel::core::portforward::PortDetector;
  PortDetector d;
  std::string_view all(reinterpret_cast<const char*>(data), size);
  // The first byte splits the input into two chunks, as consecutive output reads.
  const size_t cut = size ? data[0] % (size + 1) : 0;
  size_t total = 0;
  for (std::string_view chunk : {all.substr(0, cut), all.substr(cut)}) {
    for (const auto& e : d.scan(chunk)) {
      if (e.port < 1024 || e.host != "127.0.0.1" || e.scheme != "http") std::abort();
      ++total;
    }
  }
  if (total != d.reported_ports().size()) std::abort();
  return 0;
}
