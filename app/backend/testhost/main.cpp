#include "commands/service_endpoints.hpp"
#include "testhost/host.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Test-only options, taken out before the host reads its own (they exist only in this
// executable, never in the shipped program):
//   --service-base-url=URL   GitHub, Slack and Notion checks go to URL (a loopback fake)
//   --service-ca-file=PEM    and trust exactly this CA
//   --service-timeout-ms=N   the checks' whole-request time-out instead of 10 s
//   --relay-port=N           the relay listens on N (0: a free port) instead of 9800
int main(int argc, char** argv) {
  quorvel::core::credential::ServiceEndpoints endpoints;
  bool changed = false;
  quorvel::app::testhost::HostOptions host_options;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view flag) -> std::optional<std::string_view> {
      if (i > 0 && a.starts_with(flag) && a.size() > flag.size() && a[flag.size()] == '=') {
        return a.substr(flag.size() + 1);
      }
      return std::nullopt;
    };
    if (auto v = value("--service-base-url")) {
      endpoints.github = endpoints.slack = endpoints.notion = std::string(*v);
      changed = true;
    } else if (auto v = value("--service-ca-file")) {
      endpoints.ca_file = std::string(*v);
      changed = true;
    } else if (auto v = value("--service-timeout-ms")) {
      long ms = 0;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), ms);
      if (ec != std::errc() || end != v->data() + v->size() || ms <= 0) {
        std::fprintf(stderr, "%s: --service-timeout-ms needs a positive number of milliseconds\n", argv[0]);
        return 2;
      }
      endpoints.timeout = std::chrono::milliseconds(ms);
      changed = true;
    } else if (auto v = value("--relay-port")) {
      unsigned port = 0;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
      if (ec != std::errc() || end != v->data() + v->size() || port > 65535) {
        std::fprintf(stderr, "%s: --relay-port needs a port number (0 for a free one)\n", argv[0]);
        return 2;
      }
      host_options.relay_port = static_cast<std::uint16_t>(port);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (changed) quorvel::app::commands::set_service_endpoints(std::move(endpoints));
  rest.push_back(nullptr);
  return quorvel::app::testhost::main(static_cast<int>(rest.size() - 1), rest.data(), std::move(host_options));
}
