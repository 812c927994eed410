// The relay's JSON-RPC handling driven without a socket: bodies come from a string, and
// a reader that fails its n-th read shows that a failed read answers 400 and nothing runs.
#include "relay_harness.hpp"

#include "mcp/router/router.hpp"
#include "util/json_writer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include <string>

using namespace relay_test;

namespace {

// Hands out one fixed body.
class StringBody final : public relay::BodyReader {
 public:
  explicit StringBody(std::string text) : text_(std::move(text)) {}
  // Returns a copy of the text, since a member is not moved out by co_return, so a second read
  // would give the same body again.
  asio::awaitable<core::util::Expected<std::string>> read() override { co_return text_; }

 private:
  std::string text_;
};

// Fails the read numbered `fail_at` (from 0) with a peer-gone error; passes the others on.
class FailingBody final : public relay::BodyReader {
 public:
  // The inner reader is borrowed, so it has to outlive this object and the handle_post call that
  // uses it. A fail_at that the reads do not reach makes this a plain pass-through.
  FailingBody(relay::BodyReader* inner, int fail_at) : inner_(inner), fail_at_(fail_at) {}
  asio::awaitable<core::util::Expected<std::string>> read() override {
    // The count goes up even on the failing read. With fail_at 0 the first read compares 0 with 0,
    // fails, and leaves reads at 1.
    if (reads++ == fail_at_) co_return core::util::unexpected(std::string("connection reset by peer"));
    auto op = inner_->read();
    co_return co_await std::move(op);
  }
  // Public so that a test can check after the run how often the handler asked for the body.
  int reads = 0;

 private:
  relay::BodyReader* inner_;
  int fail_at_;
};

// Builds a new state on each call, with empty approvals and an empty token table, around the
// harness's own registry, policy and audit. Tool calls and server changes therefore carry over
// between answers, while approvals do not. No token is needed, because handle_post is called
// directly with a session string.
std::shared_ptr<relay::RelayState> state_of(Harness& h) {
  return std::make_shared<relay::RelayState>(relay::RelayState{
      h.registry, std::make_shared<relay::PendingApprovals>(), h.bus.sender(), h.policy, h.bridge, h.audit,
      std::make_shared<relay::TokenTable>(), Harness::fast_limits()});
}

// The answer with its whole body in `body` (a shared part joined in).
relay::HttpAnswer answer(Harness& h, relay::BodyReader* body) {
  relay::HttpAnswer a = h.rt.run(relay::handle_post(body, state_of(h), "S-dispatch"));
  // The order matters: text() has to run before the shared part is dropped, or an answer that
  // carries shared text would lose it.
  a.body = a.text();
  a.shared.reset();
  a.tail.clear();
  return a;
}

}  // namespace

TEST(RelayDispatch, BodiesTable) {
  Harness h;
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    // The answer's JSON, or null for an empty body.
    Json expected;
  };
  // The id expected when the request's own id could not be read (a parse error) or cannot be
  // echoed (an object).
  const Json null_id = nullptr;
  const Case cases[] = {
      {"not JSON", "{\"jsonrpc\":", 200,
       {{"jsonrpc", "2.0"}, {"id", null_id}, {"error", {{"code", -32700}, {"message", "Parse error"}}}}},
      {"a key twice", R"({"jsonrpc":"2.0","id":7,"method":"ping","method":"tools/list"})", 200,
       {{"jsonrpc", "2.0"}, {"id", null_id}, {"error", {{"code", -32700}, {"message", "Parse error"}}}}},
      {"a key twice, nested", R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"peek","name":"stamp"}})",
       200, {{"jsonrpc", "2.0"}, {"id", null_id}, {"error", {{"code", -32700}, {"message", "Parse error"}}}}},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, nullptr},
      {"not an object", "[1,2]", 202, nullptr},
      {"ping", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 200, {{"jsonrpc", "2.0"}, {"id", 1}, {"result", Json::object()}}},
      {"string id kept", R"({"jsonrpc":"2.0","id":"abc","method":"ping"})", 200,
       {{"jsonrpc", "2.0"}, {"id", "abc"}, {"result", Json::object()}}},
      {"unusable id answers null", R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", 200,
       {{"jsonrpc", "2.0"}, {"id", null_id}, {"result", Json::object()}}},
      {"unknown method", R"({"jsonrpc":"2.0","id":2,"method":"nope/x"})", 200,
       {{"jsonrpc", "2.0"},
        {"id", 2},
        {"error", {{"code", -32601}, {"message", types::error_text::method_not_found("nope/x")}}}}},
      {"method missing", R"({"jsonrpc":"2.0","id":3})", 200,
       {{"jsonrpc", "2.0"}, {"id", 3}, {"error", {{"code", -32601}, {"message", types::error_text::method_not_found("")}}}}},
      {"prompts/get without params", R"({"jsonrpc":"2.0","id":4,"method":"prompts/get","params":null})", 200,
       {{"jsonrpc", "2.0"},
        {"id", 4},
        {"error", {{"code", -32602}, {"message", std::string(types::error_text::params_required)}}}}},
  };
  for (const auto& c : cases) {
    StringBody body(c.body);
    const auto a = answer(h, &body);
    EXPECT_EQ(a.status, c.status) << c.name;
    // The two cases are split because Json::parse throws on an empty string, so a 202 without a
    // body has to be compared as text.
    if (c.expected.is_null()) {
      EXPECT_EQ(a.body, "") << c.name;
    } else {
      EXPECT_EQ(Json::parse(a.body), c.expected) << c.name << ": " << a.body;
    }
  }

  // initialize and tools/list: the relay's own identity and the fake server's tools.
  StringBody init(rpc(5, "initialize", Json{{"protocolVersion", "2025-03-26"}}));
  auto a = Json::parse(answer(h, &init).body);
  EXPECT_EQ(a["result"]["serverInfo"]["name"], relay::relay_text::kServerName);
  StringBody list(rpc(6, "tools/list"));
  a = Json::parse(answer(h, &list).body);
  std::vector<std::string> names;
  for (const auto& t : a["result"]["tools"]) names.push_back(t["name"]);
  // The five are peek, note, stamp, explode and soft, the tools of the fake server that the
  // harness starts.
  EXPECT_EQ(names.size(), 5u) << a.dump();
}

TEST(RelayDispatch, AFailedBodyReadAnswers400AndRunsNothing) {
  Harness h;
  const std::string call = rpc(7, "tools/call", Json{{"name", "peek"}, {"arguments", Json::object()}});
  // Swept until the read succeeds; each failing run leaves the server uncalled.
  for (int n = 0;; ++n) {
    StringBody inner(call);
    // With n = 0 the one read fails. With n = 1 that read is number 0, so it passes through, the
    // call runs and the loop ends in its second round.
    FailingBody body(&inner, n);
    // Taken anew in each round, because the fake server's counter belongs to the harness and runs
    // on across the sweep.
    const int calls_before = h.fake->calls;
    const auto a = answer(h, &body);
    EXPECT_EQ(body.reads, 1) << n;  // read at most once
    if (n == 0) {
      EXPECT_EQ(a.status, 400u);
      EXPECT_EQ(Json::parse(a.body), Json({{"error", relay::relay_text::kBodyReadFailed}}));
      EXPECT_EQ(h.fake->calls, calls_before);
      continue;
    }
    ASSERT_EQ(a.status, 200u) << a.body;
    const auto j = Json::parse(a.body);
    EXPECT_EQ(j["id"], 7) << a.body;
    EXPECT_EQ(j["result"]["isError"], false) << a.body;
    EXPECT_EQ(h.fake->calls, calls_before + 1);
    break;
  }
}

namespace {

// The body lives in this coroutine's frame, so the pointer given to handle_post stays valid until
// the answer is there. Taking the state by value keeps it alive for the same time.
asio::awaitable<relay::HttpAnswer> list_tools(std::shared_ptr<relay::RelayState> state, int id) {
  StringBody body(rpc(id, "tools/list"));
  auto op = relay::handle_post(&body, std::move(state), "S-list");
  co_return co_await std::move(op);
}

// Keeps the order of the list, which one check compares as a whole. It needs a successful
// tools/list answer, since looking up an absent key in a const Json is not allowed.
std::vector<std::string> tool_names(const relay::HttpAnswer& a) {
  std::vector<std::string> names;
  const Json j = Json::parse(a.text());
  for (const auto& t : j["result"]["tools"]) names.push_back(t["name"]);
  return names;
}

}  // namespace

// Agents asking at once get one shared text of the list, each in its own envelope; a
// server that stops or starts makes the next answer a new text.
TEST(RelayDispatch, OneToolListTextServesEveryAgentUntilAListChanges) {
  Harness h;
  // One state serves the list requests of this test, where answer() would build a new one for each
  // request.
  auto state = state_of(h);
  std::vector<std::future<relay::HttpAnswer>> pending;
  // Spawns the requests without waiting between them, so they can overlap. The ids run from 10 to
  // 17, which ties each answer to its request.
  for (int i = 0; i < 8; ++i) pending.push_back(asio::co_spawn(h.rt.executor(), list_tools(state, 10 + i), asio::use_future));
  std::vector<relay::HttpAnswer> answers;
  // get() blocks this thread, so the harness's runtime has to run the coroutines on another one.
  // The answers land in the order of their ids, whichever finishes first.
  for (auto& f : pending) answers.push_back(f.get());
  // Checked first, because eight null pointers would also compare equal below.
  ASSERT_TRUE(answers[0].shared);
  for (int i = 0; i < 8; ++i) {
    // Compares pointers, not characters: a separate copy of the same text would fail here.
    EXPECT_EQ(answers[i].shared, answers[0].shared);
    const auto j = Json::parse(answers[i].text());
    EXPECT_EQ(j["id"], 10 + i);
    EXPECT_EQ(tool_names(answers[i]), (std::vector<std::string>{"peek", "note", "stamp", "explode", "soft"}));
  }
  // The text is what the list's dynamic value gives.
  {
    // The guard ends with this block, so the registry is unlocked again before stop_server works
    // on it.
    auto g = h.registry->try_lock();
    ASSERT_TRUE(g);
    types::ToolsListResult all;
    for (auto& routed : core::mcp::router::McpRouter::list_all_tools(**g)) all.tools.push_back(std::move(routed.tool));
    EXPECT_EQ(*answers[0].shared, core::util::json::dump(core::util::json::to_value(all)));
  }

  auto stop = h.rt.run(core::mcp::registry::stop_server(h.registry, "fake-builtin"));
  ASSERT_TRUE(stop);
  auto after_stop = h.rt.run(list_tools(state, 20));
  // The old answers still hold their text, so its address cannot be reused and a different pointer
  // really means a new text.
  EXPECT_NE(after_stop.shared, answers[0].shared);
  EXPECT_TRUE(tool_names(after_stop).empty());
  h.start_server("fake-builtin");
  auto restarted = h.rt.run(list_tools(state, 21));
  EXPECT_NE(restarted.shared, after_stop.shared);
  EXPECT_EQ(tool_names(restarted).size(), 5u);
  // Nothing changed between ids 21 and 22, so the new text is kept and handed out again, not built
  // per request.
  EXPECT_EQ(h.rt.run(list_tools(state, 22)).shared, restarted.shared);
}
