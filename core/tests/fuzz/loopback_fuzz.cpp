// Host and Origin values are the requester's choice: a value passes only when it names
// a loopback host and at most a decimal port, and an Origin passes exactly when its
// scheme is http or https and what follows passes as a Host.
#include "mcp/relay/loopback.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A passing Host: one of the three hosts, then nothing or ':' and 1-5 digits.
void check_passing_host(std::string_view v) {
  std::string_view host = v, port;
  if (auto colon = v.rfind(':'); colon != std::string_view::npos && v != "[::1]") {
    host = v.substr(0, colon);
    port = v.substr(colon + 1);
    check(!port.empty() && port.size() <= 5);
    for (char c : port) check(c >= '0' && c <= '9');
  }
  const std::string h = lower(host);
  check(h == "127.0.0.1" || h == "localhost" || h == "[::1]");
}

// What follows the scheme of a passing Origin, or empty when the scheme is neither.
std::string_view after_scheme(std::string_view v) {
  if (v.substr(0, 7) == "http://") return v.substr(7);
  if (v.substr(0, 8) == "https://") return v.substr(8);
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace relay = quorvel::core::mcp::relay;
  std::string_view v(reinterpret_cast<const char*>(data), size);
  if (relay::is_loopback_host(v)) check_passing_host(v);
  if (relay::is_loopback_origin(v)) {
    std::string_view rest = after_scheme(v);
    if (rest.ends_with('/')) rest.remove_suffix(1);
    check(relay::is_loopback_host(rest));
  }
  // The same bytes behind each scheme, with and without the one "/" a browser may add.
  const bool host_ok = relay::is_loopback_host(v);
  for (const char* scheme : {"http://", "https://"}) {
    std::string origin = std::string(scheme) + std::string(v);
    check(relay::is_loopback_origin(origin) == (host_ok || (v.ends_with('/') && relay::is_loopback_host(v.substr(0, v.size() - 1)))));
    check(relay::is_loopback_origin(origin + "/") == host_ok);
  }
  // Neither scheme: never an Origin that passes.
  if (!v.starts_with("http://") && !v.starts_with("https://")) check(!relay::is_loopback_origin(v));
  return 0;
}
