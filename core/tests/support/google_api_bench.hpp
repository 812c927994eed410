#pragma once
// Test bench for the Gmail, Calendar and Drive servers: a temporary HOME, the loopback
// Google fake, an OAuth manager pointed at it, and tool calls sent through the real
// built-in transport ("tools/call" in, JSON-RPC result or error out).
//
//   GoogleApiBench bench;
//   bench.connect();                                   // a token file the fake accepts
//   auto gmail = bench.handler<GmailHandler>();
//   auto out = bench.call(gmail, "gmail_search", R"({"query":"x"})");
#include "fixtures/fake_google.hpp"
#include "mcp/builtin/google.hpp"
#include "mcp/transport/builtin.hpp"
#include "support/async_run.hpp"
#include "support/temp_dir.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::test {

struct GoogleCallOutcome {
  std::string text;  // the result's text, or the JSON-RPC error's message
  bool failed = false;
};

class GoogleApiBench {
 public:
  static constexpr const char* kToken = "ya29.fake-access-token";

  GoogleApiBench();
  // With the manager's Google options changed first (limits, clock).
  explicit GoogleApiBench(const std::function<void(core::oauth::GoogleOptions&)>& adjust);
  ~GoogleApiBench();

  // Writes the "google" token file holding kToken (no refresh token, far from expiry).
  void connect() const;
  void disconnect() const;
  core::mcp::builtin::GoogleApiOptions options() const;

  template <class H>
  std::shared_ptr<H> handler() {
    return std::make_shared<H>(runner_.executor(), manager_, options());
  }
  template <class H>
  std::shared_ptr<H> handler(core::mcp::builtin::GoogleApiOptions o) {
    return std::make_shared<H>(runner_.executor(), manager_, std::move(o));
  }

  GoogleCallOutcome call(std::shared_ptr<core::mcp::transport::BuiltinHandler> h, std::string tool,
                         std::string_view args_json);
  // The fake's requests to paths beginning with `prefix`, in order.
  std::vector<RecordedRequest> requests_under(std::string_view prefix) const;

  AsyncRunner& runner() { return runner_; }
  const std::shared_ptr<core::oauth::OAuthManager>& manager() const { return manager_; }

  FakeGoogle google;

 private:
  TempDir home_;
  std::optional<std::string> old_home_;
  AsyncRunner runner_{3};
  std::shared_ptr<core::oauth::OAuthManager> manager_;
};

}  // namespace quorvel::test
