#pragma once
// Test bench for the built-in servers of outside web services: a temporary HOME with
// ~/.quorvel, the loopback fake, a runtime, and one call giving the result text or the
// error's display text.
//
//   WebApiBench bench;
//   bench.write_file("github-token.txt", "tok\n");
//   auto h = std::make_shared<GitHubHandler>(bench.executor(), bench.fake.base_url());
//   auto out = bench.call(h, "github_search_repos", R"({"query":"x"})");
#include "fixtures/fake_web_server.hpp"
#include "mcp/transport/builtin.hpp"
#include "support/async_run.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::test {

struct ToolCallOutcome {
  std::string text;  // the result's text, or the error's display text
  bool failed = false;
  std::optional<core::mcp::transport::BuiltinHandlerError::Kind> error;
};

// A JSON object text as a tool call's argument map.
core::mcp::transport::ToolArguments tool_args(std::string_view json_object);

class WebApiBench {
 public:
  WebApiBench();

  // Writes ~/.quorvel/<name> (owner-only).
  void write_file(const std::string& name, const std::string& content) const;
  void remove_file(const std::string& name) const;

  boost::asio::any_io_executor executor() { return runner_.executor(); }
  ToolCallOutcome call(std::shared_ptr<core::mcp::transport::BuiltinHandler> h, std::string tool,
                       std::string_view args_json);

  FakeWebServer fake;

 private:
  TempDir home_;
  HomeGuard home_guard_{home_.path()};
  AsyncRunner runner_;
};

}  // namespace quorvel::test
