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

namespace {

// The sign-in page goes to a program of the test's choosing, given the address as its
// one argument (no shell).
class ProgramOpener final : public quorvel::core::util::UrlOpener {
 public:
  explicit ProgramOpener(std::string program) : program_(std::move(program)) {}
  quorvel::core::util::Expected<void, std::string> open(std::string_view url) const override {
    return quorvel::core::util::run_opener(program_, {std::string(url)});
  }

 private:
  std::string program_;
};

// Plain http only to the IPv4 loopback address; anything else must be https.
bool acceptable_google_base(std::string_view url) {
  if (url.starts_with("https://")) return url.size() > 8;
  constexpr std::string_view loopback = "http://127.0.0.1:";
  return url.starts_with(loopback) && url.size() > loopback.size() &&
         url.find('/', loopback.size()) == std::string_view::npos;
}

// The whole text as a number, or nothing (empty, a sign, trailing text, out of range).
template <class T>
std::optional<T> whole_number(std::string_view text) {
  T n{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A positive number of milliseconds, or nothing.
std::optional<std::chrono::milliseconds> positive_ms(std::string_view text) {
  auto ms = whole_number<long>(text);
  if (!ms || *ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(*ms);
}

}  // namespace

// Test-only options, taken out before the host reads its own (they exist only in this
// executable, never in the shipped program):
//   --service-base-url=URL   GitHub, Slack and Notion checks go to URL (a loopback fake)
//   --service-ca-file=PEM    and trust exactly this CA
//   --service-timeout-ms=N   the checks' whole-request time-out instead of 10 s
//   --relay-port=N           the relay listens on N (0: a free port) instead of 9800
//   --approval-timeout-ms=N  the relay waits N ms for an approval instead of 60 s
//   --google-base-url=URL    Google's sign-in, token, revoke and user endpoints at URL
//                            (https, or http on 127.0.0.1 only)
//   --google-ca-file=PEM     and trust exactly this CA
//   --url-opener=PROGRAM     the sign-in page is opened by `PROGRAM URL`
//   --sign-in-timeout-ms=N   the sign-in waits N ms for the redirect instead of 120 s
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
      auto ms = positive_ms(*v);
      if (!ms) {
        std::fprintf(stderr, "%s: --service-timeout-ms needs a positive number of milliseconds\n", argv[0]);
        return 2;
      }
      endpoints.timeout = *ms;
      changed = true;
    } else if (auto v = value("--relay-port")) {
      auto port = whole_number<unsigned>(*v);
      if (!port || *port > 65535) {
        std::fprintf(stderr, "%s: --relay-port needs a port number (0 for a free one)\n", argv[0]);
        return 2;
      }
      host_options.relay_port = static_cast<std::uint16_t>(*port);
    } else if (auto v = value("--approval-timeout-ms")) {
      auto ms = positive_ms(*v);
      if (!ms) {
        std::fprintf(stderr, "%s: --approval-timeout-ms needs a positive number of milliseconds\n", argv[0]);
        return 2;
      }
      host_options.approval_timeout = *ms;
    } else if (auto v = value("--google-base-url")) {
      if (!acceptable_google_base(*v)) {
        std::fprintf(stderr, "%s: --google-base-url needs https://... or http://127.0.0.1:PORT\n", argv[0]);
        return 2;
      }
      if (!host_options.oauth) host_options.oauth.emplace();
      host_options.oauth->google.endpoints = quorvel::core::oauth::GoogleEndpoints::at(std::string(*v));
    } else if (auto v = value("--google-ca-file")) {
      if (!host_options.oauth) host_options.oauth.emplace();
      host_options.oauth->google.ca_file = std::string(*v);
    } else if (auto v = value("--url-opener")) {
      if (!host_options.oauth) host_options.oauth.emplace();
      host_options.oauth->google.opener = std::make_shared<ProgramOpener>(std::string(*v));
    } else if (auto v = value("--sign-in-timeout-ms")) {
      auto ms = positive_ms(*v);
      if (!ms) {
        std::fprintf(stderr, "%s: --sign-in-timeout-ms needs a positive number of milliseconds\n", argv[0]);
        return 2;
      }
      if (!host_options.oauth) host_options.oauth.emplace();
      host_options.oauth->google.sign_in_limit = *ms;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (changed) quorvel::app::commands::set_service_endpoints(std::move(endpoints));
  rest.push_back(nullptr);
  return quorvel::app::testhost::main(static_cast<int>(rest.size() - 1), rest.data(), std::move(host_options));
}
