/*
 * Sets up a temporary HOME and an OAuth manager whose Google endpoints lead to the loopback fake,
 * then sends tool calls through the built-in transport. call() parses the arguments and runs the
 * run_call coroutine to its end on the bench's runner, which turns either kind of error into a
 * failed outcome. A test normally calls connect() first, so that the manager's store holds the
 * token the fake was told to accept.
 */
#include "support/google_api_bench.hpp"

#include "util/json_reader.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace quorvel::test {

namespace asio = boost::asio;
using core::mcp::types::Json;

GoogleApiBench::GoogleApiBench() : GoogleApiBench([](core::oauth::GoogleOptions&) {}) {}

GoogleApiBench::GoogleApiBench(const std::function<void(core::oauth::GoogleOptions&)>& adjust) {
  // The old value has to be read before setenv replaces it; an unset HOME leaves old_home_ empty,
  // and the destructor then unsets it again.
  if (const char* h = std::getenv("HOME")) old_home_ = h;
  ::setenv("HOME", home_.path().c_str(), 1);
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  google.accept_access_token(kToken);
  core::oauth::OAuthOptions o;
  o.google.endpoints = core::oauth::GoogleEndpoints::at(google.base_url());
  // Runs after the endpoints are set, so the callback can replace them too, and before the manager
  // takes the options.
  adjust(o.google);
  manager_ = std::make_shared<core::oauth::OAuthManager>(home_.path() / ".quorvel", std::move(o));
}

// This body runs before the members are destroyed, so HOME stops naming the temporary directory
// before home_ goes away.
GoogleApiBench::~GoogleApiBench() {
  if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  else ::unsetenv("HOME");
}

void GoogleApiBench::connect() const {
  core::oauth::OAuthTokens t;
  t.access_token = kToken;
  t.expires_at = 4'000'000'000;
  t.email = "user@example.com";
  auto saved = manager_->store().save("google", t);
  if (!saved) throw std::runtime_error("token file not written");
}

// remove() returns false for a missing file rather than throwing, so this also works without an
// earlier connect().
void GoogleApiBench::disconnect() const { std::filesystem::remove(home_.path() / ".quorvel" / "oauth" / "google.json"); }

core::mcp::builtin::GoogleApiOptions GoogleApiBench::options() const {
  return core::mcp::builtin::GoogleApiOptions::at(google.base_url());
}

namespace {

// Handler, tool and arguments are taken by value: they then live in the coroutine's frame and stay
// valid across each suspension.
asio::awaitable<GoogleCallOutcome> run_call(std::shared_ptr<core::mcp::transport::BuiltinHandler> h, std::string tool,
                                            Json args) {
  core::mcp::transport::BuiltinTransport transport(std::move(h));
  auto request = core::mcp::types::JsonRpcRequest::make(7, "tools/call", Json{{"name", tool}, {"arguments", args}});
  auto op = transport.send_request(std::move(request));
  auto r = co_await std::move(op);
  if (!r) co_return GoogleCallOutcome{"transport: " + r.error().display(), true};
  if (r->error) {
    // A non-fatal expectation: a different code fails the test, yet the caller still gets the
    // message.
    EXPECT_EQ(r->error->code, -32000);
    co_return GoogleCallOutcome{r->error->message, true};
  }
  const Json& result = r->result.value();
  EXPECT_EQ(result.at("isError"), false);
  EXPECT_EQ(result.at("content").size(), 1u);
  EXPECT_EQ(result.at("content").at(0).at("type"), "text");
  co_return GoogleCallOutcome{result.at("content").at(0).at("text").get<std::string>(), false};
}

}  // namespace

GoogleCallOutcome GoogleApiBench::call(std::shared_ptr<core::mcp::transport::BuiltinHandler> h, std::string tool,
                                       std::string_view args_json) {
  auto v = core::util::json::parse(args_json);
  // Bad arguments are a mistake in the test itself, so they throw before anything is sent.
  if (!v || !v->is_object()) throw std::invalid_argument("not a JSON object: " + std::string(args_json));
  return runner_.run(run_call(std::move(h), std::move(tool), std::move(*v)), std::chrono::seconds(120));
}

std::vector<RecordedRequest> GoogleApiBench::requests_under(std::string_view prefix) const {
  std::vector<RecordedRequest> out;
  for (auto& r : google.server.requests())
    if (r.target.starts_with(prefix)) out.push_back(std::move(r));
  return out;
}

}  // namespace quorvel::test
