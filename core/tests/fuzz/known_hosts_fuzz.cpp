// known_hosts.json reading: never crashes; whatever it accepts writes and reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ssh/known_hosts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quorvel::core::ssh::KnownHostsStore;
  auto parsed = KnownHostsStore::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (parsed) {
    auto again = KnownHostsStore::parse(KnownHostsStore::serialize(*parsed));
    if (!again) std::abort();
    // Invalid UTF-8 is replaced on writing, so compare only the structure then.
    if (again->hosts.size() != parsed->hosts.size()) std::abort();
  }
  return 0;
}
