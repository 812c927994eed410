/*
 * Lets a test call a builtin tool handler and wait for its outcome, with a temporary home whose
 * .quorvel directory holds the files the test writes. call() parses the arguments, runs run_call
 * on runner_ for at most 60 seconds, and gets success and error alike as a ToolCallOutcome.
 */
#include "support/web_api_server.hpp"

#include "util/json_reader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include <stdlib.h>

namespace quorvel::test {

namespace asio = boost::asio;
using core::mcp::transport::BuiltinHandler;
using core::mcp::transport::ToolArguments;

core::mcp::transport::ToolArguments tool_args(std::string_view json_object) {
  auto v = core::util::json::parse(json_object);
  // Throws here, so a mistyped literal does not reach the tool as empty arguments.
  if (!v || !v->is_object()) throw std::invalid_argument("not a JSON object: " + std::string(json_object));
  ToolArguments out;
  for (auto& [k, val] : v->items()) out.emplace(k, val);
  return out;
}

WebApiBench::WebApiBench() {
  // Keeps loopback requests away from a proxy set in the environment. It replaces any earlier
  // value for the whole process.
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  std::filesystem::create_directory(home_.path() / ".quorvel");
}

void WebApiBench::write_file(const std::string& name, const std::string& content) const {
  const auto p = home_.path() / ".quorvel" / name;
  write_text(p, content);
  // Replaces the mode, leaving exactly 0600 whatever the umask gave.
  std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

void WebApiBench::remove_file(const std::string& name) const { std::filesystem::remove(home_.path() / ".quorvel" / name); }

namespace {

asio::awaitable<ToolCallOutcome> run_call(std::shared_ptr<BuiltinHandler> h, std::string tool, ToolArguments args) {
  auto op = h->call_tool(std::move(tool), std::move(args));
  auto r = co_await std::move(op);
  if (!r) co_return ToolCallOutcome{r.error().display(), true, r.error().kind};
  EXPECT_EQ(r->content.size(), 1u);
  EXPECT_FALSE(r->isError);
  // The EXPECTs above do not stop the call; at(0) throws on empty content.
  co_return ToolCallOutcome{std::get<core::mcp::types::TextContent>(r->content.at(0)).text, false, std::nullopt};
}

}  // namespace

ToolCallOutcome WebApiBench::call(std::shared_ptr<BuiltinHandler> h, std::string tool, std::string_view args_json) {
  return runner_.run(run_call(std::move(h), std::move(tool), tool_args(args_json)), std::chrono::seconds(60));
}

}  // namespace quorvel::test
