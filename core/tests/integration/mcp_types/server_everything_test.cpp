// The records against a real MCP server (server-everything from npm, over stdio): every
// answer is read with the strict readers, and what they keep equals what the server sent
// minus the members these records do not know.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>

#include "mcp/types/initialize.hpp"
#include "mcp/types/jsonrpc.hpp"
#include "mcp/types/prompts.hpp"
#include "mcp/types/resources.hpp"
#include "mcp/types/tools.hpp"
#include "support/line_child.hpp"

namespace json = quorvel::core::util::json;
using namespace quorvel::core::mcp::types;
using json::Json;
using namespace std::chrono_literals;

namespace {

const std::filesystem::path kServer = std::filesystem::path(QUORVEL_FIXTURES_DIR) /
                                      "node/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// Erasing a key that is not there does nothing, so one list of keys can serve objects that carry
// only some of them.
void erase_keys(Json& object, std::initializer_list<const char*> keys) {
  for (const char* k : keys) object.erase(k);
}

// Gives each test a server process of its own and a line-by-line conversation with it. The tests
// work on the raw JSON text as well as the records, which is what lets them compare what was read
// with what was sent.
class ServerEverything : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test's body, so a missing installation is
    // reported once with its remedy.
    ASSERT_TRUE(std::filesystem::exists(kServer)) << kServer << " is missing: run scripts/setup";
    // The process id keeps test programs that run at the same time out of each other's
    // directories.
    home_ = std::filesystem::temp_directory_path() / ("quorvel-everything-" + std::to_string(getpid()));
    std::filesystem::create_directories(home_);
    // HOME points into the temporary directory, so whatever the server stores under its home is
    // removed with it.
    child_ = std::make_unique<quorvel::test::LineChild>(
        std::vector<std::string>{"node", kServer.string(), "stdio"},
        quorvel::test::LineChild::Env{{"HOME", home_.string()}});
  }
  void TearDown() override {
    // The child goes first, so that it is not using the directory while this is deleted. On a
    // child that was never started the reset does nothing.
    child_.reset();
    std::error_code ec;
    // The overload with an error code does not throw, so a failed removal cannot turn into a test
    // failure.
    std::filesystem::remove_all(home_, ec);
  }

  // Sends a request and returns the response text with its id. The server's own
  // requests are answered (roots/list with no roots) and notifications skipped.
  std::string call(std::int64_t id, const std::string& method, std::optional<Json> params) {
    auto request = JsonRpcRequest::make(id, method, std::move(params));
    EXPECT_TRUE(child_->send_line(json::write(request)));
    // Bounds the number of lines read, so a server that keeps sending notifications cannot hold
    // the test forever; each single read waits at most 15 s.
    for (int i = 0; i < 100; ++i) {
      auto line = child_->read_line(15s);
      if (!line) break;
      // Parsed loosely first, because the kind of message decides which strict reader applies. A
      // "method" member marks a request or a notification, and an "id" beside it marks a request,
      // which expects an answer.
      auto peek = json::parse(*line);
      EXPECT_TRUE(peek) << *line;
      if (!peek) continue;
      if (peek->contains("method")) {
        if (peek->contains("id")) {
          auto server_request = json::read<JsonRpcRequest>(*line);
          EXPECT_TRUE(server_request) << server_request.error();
          if (server_request) {
            Json roots = {{"roots", Json::array()}};
            // The answer must carry the id of the server's request, since that is how the server
            // matches the two.
            child_->send_line(json::write(JsonRpcResponse::success(server_request->id, roots)));
          }
        }
        continue;
      }
      auto resp = json::read<JsonRpcResponse>(*line);
      EXPECT_TRUE(resp) << resp.error();
      // An answer with another id is passed over and reading goes on. The raw line is returned,
      // not the record, so that callers can see members the record drops.
      if (resp && resp->id == JsonRpcId(id)) return *line;
    }
    ADD_FAILURE() << "no answer to " << method;
    return {};
  }

  // The response's result as a dynamic value (what the client hub hands to the record readers).
  Json result_of(const std::string& line) {
    // Requires a result and no error, so a JSON-RPC error answer fails here with the whole line
    // printed.
    auto resp = json::read<JsonRpcResponse>(line);
    EXPECT_TRUE(resp && resp->result && !resp->error) << line;
    // A null value lets the caller continue without dereferencing an absent result; the failure is
    // already recorded.
    return resp && resp->result ? *resp->result : Json();
  }

  // Must run before any other request. It uses id 1, so the tests number theirs from 2. A fatal
  // assertion leaves only this function, which is why the tests wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  void initialize() {
    InitializeParams p{std::string(kProtocolVersion), {RootsCapability{true}, std::nullopt}, {"Quorvel", "0.2.13"}};
    std::string line = call(1, "initialize", json::to_value(p));
    Json raw = result_of(line);
    auto init = json::from_value<InitializeResult>(raw);
    ASSERT_TRUE(init) << init.error();
    // A literal on purpose in effect: the check still pins the version if the constant sent in the
    // request changes.
    EXPECT_EQ(init->protocolVersion, "2025-03-26");
    EXPECT_FALSE(init->instructions.value_or("").empty());
    // Kept: everything but the server's title and the capability groups these records lack.
    Json expected = raw;
    erase_keys(expected["serverInfo"], {"title"});
    erase_keys(expected["capabilities"], {"tasks", "completions"});
    // Equality works in both directions: a member lost in reading and a member added in writing
    // would both break it.
    EXPECT_EQ(json::to_value(*init), expected);
    // The protocol expects this notification after the initialize answer and before normal
    // requests. It has no id, so no reply is awaited.
    ASSERT_TRUE(child_->send_line(json::write(JsonRpcNotification::make("notifications/initialized"))));
  }

  std::filesystem::path home_;
  std::unique_ptr<quorvel::test::LineChild> child_;
};

TEST_F(ServerEverything, AnswersReadWithoutLossOfKeptMembers) {
  ASSERT_NO_FATAL_FAILURE(initialize());

  Json tools_raw = result_of(call(2, "tools/list", std::nullopt));
  auto tools = json::from_value<ToolsListResult>(tools_raw);
  ASSERT_TRUE(tools) << tools.error();
  // Without this, two empty lists would compare equal and the check below would prove nothing.
  ASSERT_FALSE(tools->tools.empty());
  Json tools_expected = tools_raw;
  // The loop variable is a reference, so the keys disappear from the expected copy itself;
  // tools_raw stays as the server sent it.
  for (auto& t : tools_expected["tools"]) erase_keys(t, {"title", "execution", "outputSchema"});
  EXPECT_EQ(json::to_value(*tools), tools_expected);
  auto echo = std::find_if(tools->tools.begin(), tools->tools.end(), [](const auto& t) { return t.name == "echo"; });
  // Checked fatally before the iterator is dereferenced.
  ASSERT_NE(echo, tools->tools.end());
  ASSERT_TRUE(echo->annotations);
  EXPECT_TRUE(echo->annotations->readOnlyHint);
  EXPECT_EQ(echo->inputSchema.value()["required"], Json::parse(R"(["message"])"));

  Json prompts_raw = result_of(call(3, "prompts/list", std::nullopt));
  auto prompts = json::from_value<PromptsListResult>(prompts_raw);
  ASSERT_TRUE(prompts) << prompts.error();
  ASSERT_FALSE(prompts->prompts.empty());
  Json prompts_expected = prompts_raw;
  for (auto& p : prompts_expected["prompts"]) erase_keys(p, {"title"});
  EXPECT_EQ(json::to_value(*prompts), prompts_expected);

  Json resources_raw = result_of(call(4, "resources/list", std::nullopt));
  auto resources = json::from_value<ResourcesListResult>(resources_raw);
  ASSERT_TRUE(resources) << resources.error();
  ASSERT_FALSE(resources->resources.empty());
  // Compared with the raw result directly, with no keys erased: these resource entries must be
  // kept in full.
  EXPECT_EQ(json::to_value(*resources), resources_raw);

  // The quotes, the newline and the Korean text must survive escaping on the way out and again in
  // the echo.
  Json call_params = json::to_value(ToolCallParams{"echo", {{"message", "안녕 \"hi\"\n"}}});
  Json echo_raw = result_of(call(5, "tools/call", call_params));
  auto echoed = json::from_value<ToolCallResult>(echo_raw);
  ASSERT_TRUE(echoed) << echoed.error();
  // The extra parentheses keep the preprocessor from splitting the braced initializer at its
  // commas.
  EXPECT_EQ(*echoed, (ToolCallResult{{TextContent{"Echo: 안녕 \"hi\"\n"}}, false}));
  echo_raw["isError"] = false;  // always written, false when the server leaves it out
  EXPECT_EQ(json::to_value(*echoed), echo_raw);
}

TEST_F(ServerEverything, ContentBeyondTheRecordsIsDroppedOrRefused) {
  ASSERT_NO_FATAL_FAILURE(initialize());
  // Structured content beside "content" is dropped; the text content is kept.
  Json structured_raw = result_of(call(2, "tools/call", Json{{"name", "get-structured-content"},
                                                              {"arguments", {{"location", "New York"}}}}));
  // Makes sure the member was really sent; otherwise its absence after reading would show nothing.
  ASSERT_TRUE(structured_raw.contains("structuredContent"));
  auto structured = json::from_value<ToolCallResult>(structured_raw);
  ASSERT_TRUE(structured) << structured.error();
  EXPECT_FALSE(json::to_value(*structured).contains("structuredContent"));
  ASSERT_EQ(structured->content.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<TextContent>(structured->content[0]));
  // A "resource_link" content item is no content type of these records: the whole result fails.
  Json links_raw =
      result_of(call(3, "tools/call", Json{{"name", "get-resource-links"}, {"arguments", {{"count", 1}}}}));
  auto links = json::from_value<ToolCallResult>(links_raw);
  ASSERT_FALSE(links);
  // The message names the type that was refused and then the four accepted ones, so adding a
  // content type to the records changes this text.
  EXPECT_EQ(links.error(), "unknown variant `resource_link`, expected one of `text`, `image`, `audio`, `resource`");
  // An image item and a prompt message read as they were sent.
  Json image_raw = result_of(call(4, "tools/call", Json{{"name", "get-tiny-image"}, {"arguments", Json::object()}}));
  auto image = json::from_value<ToolCallResult>(image_raw);
  ASSERT_TRUE(image) << image.error();
  bool has_image = false;
  // All items are searched, because the image need not be the first one in the list.
  for (const auto& c : image->content) has_image |= std::holds_alternative<ImageContent>(c);
  EXPECT_TRUE(has_image);
  Json prompt_raw = result_of(call(5, "prompts/get", json::to_value(PromptGetParams{"args-prompt", {{"city", "Seoul"}}})));
  auto prompt = json::from_value<PromptGetResult>(prompt_raw);
  ASSERT_TRUE(prompt) << prompt.error();
  // No keys are erased for the prompt, nor for the resource below, so a dropped member would fail
  // the comparison.
  EXPECT_EQ(json::to_value(*prompt), prompt_raw);
  Json read_raw = result_of(call(6, "resources/read",
                                 json::to_value(ResourceReadParams{"demo://resource/static/document/features.md"})));
  auto read = json::from_value<ResourceReadResult>(read_raw);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(json::to_value(*read), read_raw);
}

}  // namespace
