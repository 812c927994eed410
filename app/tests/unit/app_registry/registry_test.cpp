// The command registry: lookup, argument rejection texts, start modes, event emission.
#include "allocation_count.hpp"
#include "commands/commands.hpp"
#include "lib/registry.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace quorvel::app;
using quorvel::test::allocations;
using quorvel::test::count_allocations;
using nlohmann::json;

// One recorded emission. An empty `window` marks an event sent to all windows, which keeps that
// case apart from one sent to a window whose name is an empty string.
struct Event {
  std::optional<std::string> window;
  std::string name;
  std::string payload;
};

// Both send methods append to the same list, so its order is the order of the calls across
// broadcasts and single-window sends, and tests can check entries by index.
class RecordingEmitter final : public EventEmitter {
 public:
  void send_all(std::string_view event, RawJson payload) override {
    // The lock covers the append only. Tests read `events` without it, after the io loop has
    // returned and no body is running.
    std::lock_guard lock(mutex);
    // The event name arrives as a view, so it is copied into a string that can outlive the call;
    // the payload text is kept unparsed so a test can compare it character by character.
    events.push_back({std::nullopt, std::string(event), payload.text});
  }
  void send_to(std::string_view window, std::string_view event, RawJson payload) override {
    std::lock_guard lock(mutex);
    events.push_back({std::string(window), std::string(event), payload.text});
  }
  std::mutex mutex;
  std::vector<Event> events;
};

// A record argument that reads itself with its own rules.
struct Rule {
  std::uint16_t local_port = 0;
  std::string remote_host;
};

// Found by argument-dependent lookup through `Tag<Rule>`, so it has to stay in the same namespace
// as `Rule`. The name given here is what the tests see in "expected struct Rule" and as the type
// in describe().
auto json_schema(quorvel::core::util::json::Tag<Rule>) {
  namespace j = quorvel::core::util::json;
  return j::record<Rule>("Rule", j::required("local_port", &Rule::local_port),
                         j::required("remote_host", &Rule::remote_host));
}

// Covers the kinds of argument the reader must tell apart: text, u16, u32, bytes, i64, bool and a
// nested record. A `std::optional` member makes its key not required; a default value such as
// `offset = 0` does not, and the key must still be sent.
struct ForwardArgs {
  std::string session_id;
  std::uint16_t local_port = 0;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> label;
  std::vector<std::uint8_t> data;
  std::int64_t offset = 0;
  bool enabled = false;
  std::optional<Rule> rule;
};

// Counts how often the body of `test_forward` started. It is shared by all tests in the process,
// so the fixture's constructor sets it back to zero.
std::atomic<int> forward_runs{0};

// Echoes what the body received, so a test can check argument reading from the answer alone. The
// parameters are taken by value because a coroutine copies them into its frame; references could
// dangle by the time the body is resumed.
boost::asio::awaitable<CommandResult> test_forward(CommandContext ctx, ForwardArgs a) {
  ++forward_runs;
  // A `json` object keeps its keys sorted, which is why the expected texts begin with "bytes" and
  // end with "window" whatever the order here. Empty optionals are written as null, not left out.
  json out = {{"sessionId", a.session_id}, {"localPort", a.local_port},
              {"limit", a.limit ? json(*a.limit) : json()}, {"label", a.label ? json(*a.label) : json()},
              {"bytes", a.data.size()}, {"offset", a.offset}, {"enabled", a.enabled},
              {"window", ctx.window}};
  // Unlike `limit` and `label`, this key appears only when a rule was given. The two values form
  // an array, so port 8080 and host "h" come out as [8080,"h"].
  if (a.rule) out["rule"] = {a.rule->local_port, a.rule->remote_host};
  co_return RawJson::of(out);
}

// The co_return after the throw is never reached but must stay: it makes this function a
// coroutine. Without it the exception would leave the plain call itself, not the running body, and
// the test would cover a different path.
boost::asio::awaitable<CommandResult> test_throw(CommandContext, NoArgs) {
  throw std::runtime_error("secret-ish detail");
  co_return RawJson::null();
}

// Not derived from std::exception.
boost::asio::awaitable<CommandResult> test_throw_value(CommandContext, NoArgs) {
  // A thrown int is missed by a handler for `std::exception`, so this body gets its error answer
  // only if the registry catches everything. As above, the unreachable co_return keeps it a
  // coroutine.
  throw 42;
  co_return RawJson::null();
}

// Without a window the event goes to all windows; with one it goes to that window alone.
struct EmitArgs {
  std::optional<std::string> window;
};

boost::asio::awaitable<CommandResult> test_emit(CommandContext ctx, EmitArgs a) {
  const EventType event(EventType::Unlisted{}, "test:event");
  if (a.window) {
    // The keys stand in the order z, a on purpose. Parsing and writing the payload again through a
    // sorted `json` object would swap them, so the test can tell whether the text was passed on
    // untouched.
    ctx.events->emit_to(*a.window, event, RawJson{R"({"z":1,"a":2})"});
  } else {
    // The payload is JSON text rather than a C++ string value, so a JSON string has to bring its
    // own quotes.
    ctx.events->emit_all(event, RawJson{"\"all\""});
  }
  co_return RawJson{"true"};
}

// Calls of one key that wait `delay_ms` before they finish (a negative delay throws);
// the order in which they finished.
struct OrderedArgs {
  // Selects the lane: ordered calls with equal keys run one after another, while calls with
  // different keys do not wait for each other.
  std::string key;
  std::int32_t delay_ms = 0;
  // Names the call in `ordered_finished` and in the collected answers, so the two lists can be
  // compared with the order of dispatch.
  std::string tag;
};

// Handed to add_ordered, which uses the result to decide which calls must wait for each other. The
// unordered registration has no such function.
std::string ordered_key(const OrderedArgs& a) { return a.key; }

// Tags in the order in which bodies got past their wait. It needs no lock because the test's one
// thread runs the io loop. It outlives a single test, so the fixture clears it.
std::vector<std::string> ordered_finished;

// The same body serves `test_ordered` and `test_unordered`, so a difference in finishing order can
// come only from how the command was registered.
boost::asio::awaitable<CommandResult> test_ordered(CommandContext, OrderedArgs a) {
  // Throws before the first suspension and before the tag is recorded, so a refused call gives an
  // answer but never shows up in `ordered_finished`.
  if (a.delay_ms < 0) throw std::runtime_error("refused");
  auto ex = co_await boost::asio::this_coro::executor;
  // The delay counts from here, when the body starts, not from the dispatch. A call held back in a
  // lane therefore adds its full delay after the one before it has finished. The timer lives in
  // the coroutine frame and so outlasts the wait.
  boost::asio::steady_timer timer(ex, std::chrono::milliseconds(a.delay_ms));
  auto waited = timer.async_wait(boost::asio::use_awaitable);
  // An awaitable can be moved but not copied, so the named one has to be moved into co_await.
  co_await std::move(waited);
  ordered_finished.push_back(a.tag);
  co_return RawJson::null();
}

// GoogleTest builds a new fixture for each test, so registry, emitter and io context start fresh;
// only the namespace-level counter and list need resetting by hand.
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() : emitter(std::make_shared<RecordingEmitter>()), registry(Services{io.get_executor(), emitter}) {
    // The real commands are registered next to the test ones, so lookups run against a full table
    // and names such as `get_app_info` can be called as well.
    commands::register_all(registry);
    // Ties each wire key to a struct member. The order of this list matters: it decides which
    // missing key is reported first and the order of the arguments in describe(). With an empty
    // argument set the error names sessionId, not localPort.
    registry.add_task<ForwardArgs>(
        "test_create_forward",
        {arg("sessionId", &ForwardArgs::session_id), arg("localPort", &ForwardArgs::local_port),
         arg("limit", &ForwardArgs::limit), arg("label", &ForwardArgs::label), arg("data", &ForwardArgs::data),
         arg("offset", &ForwardArgs::offset), arg("enabled", &ForwardArgs::enabled), arg("rule", &ForwardArgs::rule)},
        &test_forward, quorvel::app::shape::any());
    registry.add_task<NoArgs>("test_throw", {}, &test_throw, quorvel::app::shape::any());
    registry.add_task<NoArgs>("test_throw_value", {}, &test_throw_value, quorvel::app::shape::any());
    registry.add_task<EmitArgs>("test_emit", {arg("window", &EmitArgs::window)}, &test_emit,
                                quorvel::app::shape::any());
    // One field list feeds both registrations below, so the two commands read identical arguments
    // and differ only in how their bodies are started.
    const std::vector<ArgField<OrderedArgs>> ordered_fields{
        arg("key", &OrderedArgs::key), arg("delay_ms", &OrderedArgs::delay_ms), arg("tag", &OrderedArgs::tag)};
    // Calls with the same `ordered_key` result run in arrival order, the next one starting when
    // the one before has finished or thrown.
    registry.add_ordered<OrderedArgs>("test_ordered", ordered_fields, &ordered_key, &test_ordered,
                                      quorvel::app::shape::any());
    // The control case: the same body as an ordinary task, where a short delay may overtake a
    // longer one dispatched earlier.
    registry.add_task<OrderedArgs>("test_unordered", ordered_fields, &test_ordered, quorvel::app::shape::any());
    // These two outlive the fixture, so without the reset a test would see what an earlier one
    // left behind.
    forward_runs = 0;
    ordered_finished.clear();
  }

  // Counts the replies besides keeping the last one, because a second reply would otherwise just
  // overwrite the first and go unnoticed.
  struct Answer {
    int calls = 0;
    std::optional<CommandResult> result;
  };

  // Dispatches and runs the tasks to completion; returns the single answer.
  CommandResult call(std::string_view command, const json& args, std::string_view window = "main") {
    // Shared with the reply lambda, which may be stored and run after dispatch() returns; a
    // captured reference would tie it to this stack frame.
    auto answer = std::make_shared<Answer>();
    registry.dispatch(command, args, window, [answer](CommandResult r) {
      ++answer->calls;
      answer->result = std::move(r);
    });
    // Once run() has used up its work the context counts as stopped, and a further run() would
    // return at once without running anything. The restart is what allows several calls in one
    // test.
    io.restart();
    // Returns when no work is left, including timers and bodies that are still waiting, so the
    // answer must be in by then.
    io.run();
    // Catches a missing reply as well as a double one. It is an EXPECT because the ASSERT macros
    // return without a value and cannot be used in a function that returns one.
    EXPECT_EQ(answer->calls, 1) << command;
    // A missing reply becomes an error result, so the test goes on and fails on a readable text
    // instead of reading an empty optional.
    return answer->result.value_or(CommandResult(quorvel::core::util::unexpected("no answer")));
  }

  // Folds success and failure into one string, so a table can list both kinds side by side and a
  // success whose text looks like an error still differs by its prefix.
  static std::string text(const CommandResult& r) { return r ? "ok:" + r->text : "err:" + r.error(); }

  // Members are built in this order, whatever the constructor's initialiser list says. The
  // registry takes the executor of `io` and the emitter, so both must stay declared before it.
  boost::asio::io_context io;
  std::shared_ptr<RecordingEmitter> emitter;
  Registry registry;
};

// The smallest argument set that is accepted: limit, label and rule are optional and left out. The
// three data bytes include 255, the largest a byte can hold, and show up in the answer as
// "bytes":3.
json valid_forward() {
  return {{"sessionId", "s1"}, {"localPort", 22}, {"data", {1, 2, 255}}, {"offset", -5}, {"enabled", true}};
}

// Each row makes one call and compares the whole answer text, so the wording of the rejections is
// pinned down too. A change to a message or to the order of checks shows up here.
TEST_F(RegistryTest, RejectionsAndArgumentReadingTable) {
  struct Case {
    std::string command;
    json args;
    std::string expected;
  };
  // Replaces or adds a single key in an otherwise valid set, so an error can only be about that
  // key.
  auto with = [](const char* key, json value) {
    json a = valid_forward();
    a[key] = std::move(value);
    return a;
  };
  // Drops a single key, the counterpart for the missing-key rows.
  auto without = [](const char* key) {
    json a = valid_forward();
    a.erase(key);
    return a;
  };
  const std::string F = "test_create_forward";
  // Numbers sit at the edges of their types: 65535 is the last u16; 4294967295 fits u32 while
  // 4294967296, which is 2^32, does not; 9223372036854775808 is 2^63, one above the largest i64. A
  // whole number written as 22.0 is still refused, since the JSON type counts and not the value.
  // Arguments that are an array instead of an object count as having no keys, so the first
  // declared one is reported missing.
  const std::vector<Case> cases = {
      // Names: exact and case-sensitive; a prefix of a name is no name.
      {"list_profile", json::object(), "err:Command list_profile not found"},
      {"Save_Profile", json::object(), "err:Command Save_Profile not found"},
      {"respond_approvals", json::object(), "err:Command respond_approvals not found"},
      {"get_app_infoo", json::object(), "err:Command get_app_infoo not found"},
      {"", json::object(), "err:Command  not found"},
      {std::string(200, 'x'), json::object(), "err:Command " + std::string(200, 'x') + " not found"},
      // The one command answered at once ignores whatever it is given.
      {"get_clipboard_files", json::object(), "ok:[]"},
      {"get_clipboard_files", {{"junk", {1, {{"x", nullptr}}}}, {"paths", 7}}, "ok:[]"},
      {"get_clipboard_files", json::array({1, 2}), "ok:[]"},
      {"get_app_info", {{"extra", true}}, R"(ok:{"version":"0.2.13"})"},
      // Missing keys, in declaration order.
      {F, without("sessionId"), "err:command test_create_forward missing required key sessionId"},
      {F, without("localPort"), "err:command test_create_forward missing required key localPort"},
      {F, json::array(), "err:command test_create_forward missing required key sessionId"},
      // Ports: integers in range only.
      {F, with("localPort", 70000),
       "err:invalid args `localPort` for command `test_create_forward`: invalid value: integer `70000`, expected u16"},
      {F, with("localPort", -1),
       "err:invalid args `localPort` for command `test_create_forward`: invalid value: integer `-1`, expected u16"},
      {F, with("localPort", 22.5),
       "err:invalid args `localPort` for command `test_create_forward`: invalid type: floating point `22.5`, expected u16"},
      {F, with("localPort", 22.0),
       "err:invalid args `localPort` for command `test_create_forward`: invalid type: floating point `22.0`, expected u16"},
      {F, with("localPort", "22"),
       "err:invalid args `localPort` for command `test_create_forward`: invalid type: a string, expected u16"},
      {F, with("localPort", nullptr),
       "err:invalid args `localPort` for command `test_create_forward`: invalid type: null, expected u16"},
      {F, with("localPort", true),
       "err:invalid args `localPort` for command `test_create_forward`: invalid type: boolean `true`, expected u16"},
      {F, with("localPort", 65535), R"(ok:{"bytes":3,"enabled":true,"label":null,"limit":null,"localPort":65535,"offset":-5,"sessionId":"s1","window":"main"})"},
      // u32 bounds; optional takes absent or null.
      {F, with("limit", 4294967296ULL),
       "err:invalid args `limit` for command `test_create_forward`: invalid value: integer `4294967296`, expected u32"},
      {F, with("limit", nullptr), R"(ok:{"bytes":3,"enabled":true,"label":null,"limit":null,"localPort":22,"offset":-5,"sessionId":"s1","window":"main"})"},
      {F, with("limit", 4294967295ULL), R"(ok:{"bytes":3,"enabled":true,"label":null,"limit":4294967295,"localPort":22,"offset":-5,"sessionId":"s1","window":"main"})"},
      {F, with("label", 5),
       "err:invalid args `label` for command `test_create_forward`: invalid type: integer `5`, expected a string"},
      // Required text, bytes, signed, bool.
      {F, with("sessionId", nullptr),
       "err:invalid args `sessionId` for command `test_create_forward`: invalid type: null, expected a string"},
      {F, with("sessionId", json::object()),
       "err:invalid args `sessionId` for command `test_create_forward`: invalid type: a map, expected a string"},
      {F, with("data", {1, 256}),
       "err:invalid args `data` for command `test_create_forward`: invalid value: integer `256`, expected u8"},
      {F, with("data", "AQI="),
       "err:invalid args `data` for command `test_create_forward`: invalid type: a string, expected a sequence"},
      {F, with("offset", 1.5),
       "err:invalid args `offset` for command `test_create_forward`: invalid type: floating point `1.5`, expected i64"},
      {F, with("offset", 9223372036854775808ULL),
       "err:invalid args `offset` for command `test_create_forward`: invalid value: integer `9223372036854775808`, expected i64"},
      {F, with("enabled", 1),
       "err:invalid args `enabled` for command `test_create_forward`: invalid type: integer `1`, expected a boolean"},
      // A record reads with its own rules; its message is passed on whole.
      {F, with("rule", json::array({1})),
       "err:invalid args `rule` for command `test_create_forward`: invalid type: a sequence, expected struct Rule"},
      {F, with("rule", {{"remote_host", "h"}}),
       "err:invalid args `rule` for command `test_create_forward`: missing field `local_port`"},
      {F, with("rule", {{"local_port", 70000}, {"remote_host", "h"}}),
       "err:invalid args `rule` for command `test_create_forward`: invalid value: integer `70000`, expected u16"},
      {F, with("rule", {{"local_port", 8080}, {"remote_host", "h"}}),
       R"(ok:{"bytes":3,"enabled":true,"label":null,"limit":null,"localPort":22,"offset":-5,"rule":[8080,"h"],"sessionId":"s1","window":"main"})"},
  };
  for (const auto& c : cases) {
    // Adds the command and its arguments to a failure message; the rows share one check, so the
    // line number alone would not tell which one failed.
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_EQ(text(call(c.command, c.args)), c.expected);
  }
}

// Checks that arguments are read in full before the body starts, once for a value out of range and
// once for a missing key.
TEST_F(RegistryTest, RejectedArgumentsNeverRunTheBody) {
  json bad = valid_forward();
  bad["localPort"] = 70000;
  EXPECT_TRUE(text(call("test_create_forward", bad)).starts_with("err:"));
  json missing = valid_forward();
  missing.erase("sessionId");
  EXPECT_TRUE(text(call("test_create_forward", missing)).starts_with("err:"));
  EXPECT_EQ(forward_runs, 0);
  EXPECT_TRUE(text(call("test_create_forward", valid_forward())).starts_with("ok:"));
  // The accepted call moves the counter, which shows that the zero above means "not run" and not a
  // counter that never works.
  EXPECT_EQ(forward_runs, 1);
}

// Uses invoke() directly rather than the call() helper, because the point is what has happened
// before the io loop runs.
TEST_F(RegistryTest, AtOnceAnswersBeforeInvokeReturnsAndTasksDoNot) {
  int clipboard = 0;
  int info = 0;
  // The return value says whether the name was known, not whether the command succeeded; the
  // result itself comes through the reply.
  ASSERT_TRUE(registry.invoke("get_clipboard_files", json{{"x", 1}}, "main", [&](CommandResult r) {
    ++clipboard;
    EXPECT_EQ(text(r), "ok:[]");
  }));
  // Nothing has run the loop yet, so this reply must have been made inside invoke(), on the
  // caller's stack.
  EXPECT_EQ(clipboard, 1);
  ASSERT_TRUE(registry.invoke("get_app_info", json::object(), "main", [&](CommandResult) { ++info; }));
  EXPECT_EQ(info, 0);  // runs as its own task
  // No restart is needed here, as this context has not been run before. The lambdas may capture
  // locals by reference because the loop finishes inside the test.
  io.run();
  EXPECT_EQ(info, 1);
}

// Sends the same six calls through the ordered and the unordered command and compares the order in
// which the bodies finish.
TEST_F(RegistryTest, OrderedCallsOfOneKeyRunInArrivalOrderAndOtherKeysDoNotWait) {
  struct Case {
    const char* command;
    std::vector<std::string> finished;
  };
  // a1 waits longest; the unordered command lets the later calls overtake it. The delays
  // stand far apart so a loaded machine cannot swap two of them.
  const std::vector<Case> cases{
      {"test_ordered", {"b1", "a1", "a2", "a4", "a5"}},
      {"test_unordered", {"a2", "a5", "b1", "a4", "a1"}},
  };
  // In the ordered run, lane a finishes a1 at about 400 ms, a2 right after it, then a3 throws, a4
  // takes 250 more and ends near 650, and a5 follows; b1 has its own lane and ends at 100, ahead
  // of them all. Unordered, each delay counts from the start: a2 and a5 at 0, b1 at 100, a4 at
  // 250, a1 at 400.
  for (const auto& c : cases) {
    ordered_finished.clear();
    std::vector<std::string> answers;
    // Only dispatches; the loop runs after all six calls are in, so they compete with each other.
    // The `tag` pointer may be kept in the reply because it points to a string literal, and
    // `answers` outlives the run below.
    auto call_with = [&](const char* key, int delay, const char* tag) {
      registry.dispatch(c.command, json{{"key", key}, {"delay_ms", delay}, {"tag", tag}}, "main",
                        [&answers, tag](CommandResult r) { answers.push_back(std::string(tag) + ":" + text(r)); });
    };
    call_with("a", 400, "a1");
    call_with("a", 0, "a2");
    call_with("b", 100, "b1");
    call_with("a", -1, "a3");  // a body that throws answers, and the calls after it still run
    call_with("a", 250, "a4");
    call_with("a", 0, "a5");
    // Needed for the second pass, since the first one leaves the context stopped.
    io.restart();
    io.run();
    EXPECT_EQ(ordered_finished, c.finished) << c.command;
    // Six answers against five finished tags: the refused a3 is answered but records nothing.
    EXPECT_EQ(answers.size(), 6u) << c.command;
    // Searched for rather than checked by position, as the place of a3 differs between the two
    // commands. The text carries the command name but not the "refused" that was thrown.
    EXPECT_NE(std::find(answers.begin(), answers.end(), "a3:err:command " + std::string(c.command) + " failed"),
              answers.end())
        << c.command;
  }
  // A key whose lane has drained starts a new one.
  ordered_finished.clear();
  // The registry is the one whose lane a has just emptied, so this shows that a finished lane does
  // not block or lose a later call with the same key.
  EXPECT_EQ(text(call("test_ordered", {{"key", "a"}, {"delay_ms", 0}, {"tag", "again"}})), "ok:null");
  EXPECT_EQ(ordered_finished, std::vector<std::string>{"again"});
}

// Two promises in one test: an unknown name makes invoke() return false without touching the
// reply, and neither that lookup nor contains() allocates.
TEST_F(RegistryTest, UnknownNameIsNotHandledAndLookupAllocatesNothing) {
  int calls = 0;
  // The reply and the arguments are built before counting starts, so that what they may allocate
  // is not charged to the lookup.
  Reply reply = [&](CommandResult) { ++calls; };
  const json args = json::object();
  // Counting is switched on just for the four lookups. Anything added between here and the
  // switch-off is counted too.
  count_allocations = true;
  allocations = 0;
  bool handled = registry.invoke("list_profile", args, "main", std::move(reply));
  // Differs from a real name in its last letter only, so a lookup that compared just a part of the
  // name would wrongly accept it.
  bool a = registry.contains("get_app_infx");
  bool b = registry.contains("get_app_info");
  // The name has 19 characters and the view 20, so it includes the trailing zero byte. A lookup
  // that stopped at that byte, as C string functions do, would report a match.
  bool c = registry.contains(std::string_view("get_clipboard_files\0", 20));
  // Must come before the checks, whose own work may allocate.
  count_allocations = false;
  EXPECT_FALSE(handled);
  EXPECT_FALSE(a);
  EXPECT_TRUE(b);
  EXPECT_FALSE(c);
  EXPECT_EQ(allocations, 0u);
  // With an unknown name the caller has to answer on its own, as dispatch() does with "Command ...
  // not found".
  EXPECT_EQ(calls, 0);
}

// The caller gets a fixed text with the command name, whatever was thrown; the exception's own
// message must reach neither the answer nor the log.
TEST_F(RegistryTest, ThrowingBodyRejectsTheCallWithoutItsText) {
  for (const char* command : {"test_throw", "test_throw_value"}) {
    // Created anew in each pass, so a line logged for the first command cannot satisfy the check
    // for the second.
    quorvel::test::LogCapture cap({"quorvel_app::commands"});
    EXPECT_EQ(text(call(command, json::object())), std::string("err:command ") + command + " failed");
    // The failure must still leave a trace in the log, under the command's name, even though the
    // caller is told so little.
    EXPECT_TRUE(cap.contains(command));
    EXPECT_FALSE(cap.contains("secret-ish"));
  }
}

TEST_F(RegistryTest, BodiesEmitToAllWindowsOrToOne) {
  // "mini-1" is the window the call comes from, not a target. As the arguments name no window, the
  // event goes to all of them and the recorded window is empty.
  EXPECT_EQ(text(call("test_emit", json::object(), "mini-1")), "ok:true");
  EXPECT_EQ(text(call("test_emit", json{{"window", "mini-2"}})), "ok:true");
  // An ASSERT, because the lines below index into the list and must not run if an event is
  // missing.
  ASSERT_EQ(emitter->events.size(), 2u);
  EXPECT_EQ(emitter->events[0].window, std::nullopt);
  EXPECT_EQ(emitter->events[0].payload, "\"all\"");
  EXPECT_EQ(emitter->events[1].window, "mini-2");
  EXPECT_EQ(emitter->events[1].name, "test:event");
  EXPECT_EQ(emitter->events[1].payload, R"({"z":1,"a":2})");  // passed on as written
}

// The third argument of dispatch() has to arrive as `ctx.window`, which the body echoes; here it
// differs from the helper's default "main", so a fixed value would not pass.
TEST_F(RegistryTest, CallingWindowReachesTheBody) {
  auto r = call("test_create_forward", valid_forward(), "mini-abc");
  // Stops the test on an error result, since the next line reads the text of a successful one.
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->text)["window"], "mini-abc");
}

TEST_F(RegistryTest, DescribeListsKeysTypesAndRequirement) {
  auto d = registry.describe();
  ASSERT_TRUE(d.is_array());
  std::vector<std::string> names;
  // Filled in the order of the description, one name per entry, so a position in `names` is also a
  // position in `d`.
  for (const auto& c : d) names.push_back(c["name"]);
  // The commands must come out sorted by name, not in the order of registration; the test commands
  // were added after the real ones.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  auto it = std::find(names.begin(), names.end(), "test_create_forward");
  ASSERT_NE(it, names.end());
  // The keys read key, type, required, which is not alphabetical, so the description must keep
  // insertion order. An optional argument shows the type inside it with required false, so `limit`
  // is "u32" rather than a type of its own.
  EXPECT_EQ(d[it - names.begin()]["args"].dump(),
            R"([{"key":"sessionId","type":"string","required":true},)"
            R"({"key":"localPort","type":"u16","required":true},)"
            R"({"key":"limit","type":"u32","required":false},)"
            R"({"key":"label","type":"string","required":false},)"
            R"({"key":"data","type":"array<u8>","required":true},)"
            R"({"key":"offset","type":"i64","required":true},)"
            R"({"key":"enabled","type":"boolean","required":true},)"
            R"({"key":"rule","type":"Rule","required":false}])");
}

// Pins the full list of commands with their argument names, types and requirement. Adding,
// renaming or changing a command means editing this text too, with the entry at its alphabetical
// place.
TEST_F(RegistryTest, ShippedRegistryHoldsOnlyBuiltCommands) {
  // Only supplies an executor for the second registry and is never run. It is declared first so
  // that it outlives that registry.
  boost::asio::io_context other;
  // The fixture's own registry cannot be used here, because it also holds the test commands.
  Registry shipped(Services{other.get_executor(), emitter});
  commands::register_all(shipped);
  EXPECT_EQ(shipped.describe().dump(),
            R"([{"name":"agent_request","args":[{"key":"sessionId","type":"string","required":true},)"
            R"({"key":"capability","type":"string","required":true},{"key":"params","type":"json","required":true}]},)"
            R"({"name":"cancel_transfer","args":[{"key":"transferId","type":"string","required":true}]},)"
            R"({"name":"capture_screenshot","args":[{"key":"mode","type":"string","required":true}]},)"
            R"({"name":"close_forward","args":[{"key":"forwardId","type":"string","required":true}]},)"
            R"({"name":"close_session","args":[{"key":"sessionId","type":"string","required":true}]},)"
            R"({"name":"close_window","args":[{"key":"windowId","type":"string","required":true}]},)"
            R"({"name":"create_forward","args":[{"key":"sessionId","type":"string","required":true},{"key":"localPort","type":"u16","required":true},)"
            R"({"key":"remoteHost","type":"string","required":true},{"key":"remotePort","type":"u16","required":true},)"
            R"({"key":"policy","type":"string","required":false}]},)"
            R"({"name":"create_local_session","args":[{"key":"request","type":"CreateLocalSessionRequest","required":true}]},)"
            R"({"name":"create_mini_window","args":[{"key":"tabId","type":"string","required":true},)"
            R"({"key":"tabData","type":"json","required":true},{"key":"position","type":"Position","required":false},)"
            R"({"key":"size","type":"Size","required":false},{"key":"serializedBuffer","type":"string","required":false}]},)"
            R"({"name":"create_session","args":[{"key":"request","type":"CreateSessionRequest","required":true}]},)"
            R"({"name":"delete_gateway","args":[{"key":"gatewayId","type":"string","required":true}]},)"
            R"({"name":"delete_local_profile","args":[{"key":"profileId","type":"string","required":true}]},)"
            R"({"name":"delete_profile","args":[{"key":"profileId","type":"string","required":true}]},)"
            R"({"name":"delete_profile_credential","args":[{"key":"profileId","type":"string","required":true}]},)"
            R"({"name":"delete_service_token","args":[{"key":"serviceId","type":"string","required":true}]},)"
            R"({"name":"download_file","args":[{"key":"sessionId","type":"string","required":true},{"key":"remotePath","type":"string","required":true},)"
            R"({"key":"localPath","type":"string","required":true}]},)"
            R"({"name":"find_merge_target","args":[{"key":"sourceWindowId","type":"string","required":true},)"
            R"({"key":"screenX","type":"f64","required":true},{"key":"screenY","type":"f64","required":true}]},)"
            R"({"name":"get_app_info","args":[]},)"
            R"({"name":"get_audit_log","args":[{"key":"sessionId","type":"string","required":false}]},)"
            R"({"name":"get_clipboard_files","args":[]},)"
            R"({"name":"get_gateway_credential","args":[{"key":"gatewayId","type":"string","required":true},)"
            R"({"key":"kind","type":"string","required":true}]},)"
            R"({"name":"get_pending_merges","args":[]},)"
            R"({"name":"get_pending_tab","args":[{"key":"windowId","type":"string","required":true}]},)"
            R"({"name":"get_profile_credential","args":[{"key":"profileId","type":"string","required":true},)"
            R"({"key":"kind","type":"string","required":true}]},)"
            R"({"name":"get_third_party_licenses","args":[]},)"
            R"({"name":"get_window_info","args":[{"key":"windowId","type":"string","required":true}]},)"
            R"({"name":"list_directory","args":[{"key":"sessionId","type":"string","required":true},{"key":"path","type":"string","required":true}]},)"
            R"({"name":"list_forwards","args":[{"key":"sessionId","type":"string","required":false}]},)"
            R"({"name":"list_gateways","args":[]},{"name":"list_local_profiles","args":[]},)"
            R"({"name":"list_pending_approvals","args":[]},{"name":"list_profiles","args":[]},)"
            R"({"name":"list_sessions","args":[]},)"
            R"({"name":"load_service_token","args":[{"key":"serviceId","type":"string","required":true}]},)"
            R"({"name":"load_window_layout","args":[]},)"
            R"({"name":"mcp_call_tool","args":[{"key":"toolName","type":"string","required":true},)"
            R"({"key":"arguments","type":"map<json>","required":true}]},)"
            R"({"name":"mcp_list_prompts","args":[]},{"name":"mcp_list_servers","args":[]},)"
            R"({"name":"mcp_list_tools","args":[]},)"
            R"({"name":"mcp_register_server","args":[{"key":"config","type":"McpServerConfig","required":true}]},)"
            R"({"name":"mcp_relay_status","args":[]},)"
            R"({"name":"mcp_setup_remote_access","args":[{"key":"sessionId","type":"string","required":true},)"
            R"({"key":"relayPort","type":"u16","required":false}]},)"
            R"({"name":"mcp_start_relay","args":[]},)"
            R"({"name":"mcp_start_server","args":[{"key":"serverId","type":"string","required":true}]},)"
            R"({"name":"mcp_stop_relay","args":[]},)"
            R"({"name":"mcp_stop_server","args":[{"key":"serverId","type":"string","required":true}]},)"
            R"({"name":"mcp_teardown_remote_access","args":[{"key":"sessionId","type":"string","required":true},)"
            R"({"key":"remotePort","type":"u16","required":false}]},)"
            R"({"name":"mcp_unregister_server","args":[{"key":"serverId","type":"string","required":true}]},)"
            R"({"name":"mcp_update_server","args":[{"key":"config","type":"McpServerConfig","required":true}]},)"
            R"({"name":"oauth_connect","args":[{"key":"provider","type":"string","required":true}]},)"
            R"({"name":"oauth_disconnect","args":[{"key":"provider","type":"string","required":true}]},)"
            R"({"name":"oauth_list_providers","args":[]},)"
            R"({"name":"oauth_status","args":[{"key":"provider","type":"string","required":true}]},)"
            R"({"name":"open_in_browser","args":[{"key":"url","type":"string","required":true}]},)"
            R"({"name":"read_remote_file","args":[{"key":"sessionId","type":"string","required":true},{"key":"remotePath","type":"string","required":true},{"key":"maxSize","type":"u64","required":false}]},)"
            R"({"name":"request_merge_to_main","args":[{"key":"windowId","type":"string","required":true},)"
            R"({"key":"tabId","type":"string","required":true},{"key":"tabData","type":"json","required":true},)"
            R"({"key":"serializedBuffer","type":"string","required":false}]},)"
            R"({"name":"respond_approval","args":[{"key":"requestId","type":"string","required":true},)"
            R"({"key":"decision","type":"string","required":true}]},)"
            R"({"name":"save_gateway","args":[{"key":"gateway","type":"GatewayProfile","required":true}]},)"
            R"({"name":"save_local_profile","args":[{"key":"profile","type":"LocalProfile","required":true}]},)"
            R"({"name":"save_profile","args":[{"key":"profile","type":"SessionProfile","required":true}]},)"
            R"({"name":"save_service_token","args":[{"key":"serviceId","type":"string","required":true},)"
            R"({"key":"fields","type":"map<string>","required":true}]},)"
            R"({"name":"save_window_canvas","args":[{"key":"color","type":"string","required":true}]},)"
            R"({"name":"save_window_layout","args":[{"key":"layout","type":"WindowLayout","required":true}]},)"
            R"({"name":"session_resize","args":[{"key":"sessionId","type":"string","required":true},{"key":"cols","type":"u32","required":true},{"key":"rows","type":"u32","required":true}]},)"
            R"({"name":"session_write","args":[{"key":"sessionId","type":"string","required":true},{"key":"data","type":"array<u8>","required":true}]},)"
            R"({"name":"store_gateway_credential","args":[{"key":"gatewayId","type":"string","required":true},)"
            R"({"key":"kind","type":"string","required":true},{"key":"secret","type":"string","required":true}]},)"
            R"({"name":"store_profile_credential","args":[{"key":"profileId","type":"string","required":true},)"
            R"({"key":"kind","type":"string","required":true},{"key":"secret","type":"string","required":true}]},)"
            R"({"name":"transfer_tab","args":[{"key":"sourceWindowId","type":"string","required":true},)"
            R"({"key":"targetWindowId","type":"string","required":true},{"key":"tabId","type":"string","required":true},)"
            R"({"key":"tabData","type":"json","required":true},{"key":"serializedBuffer","type":"string","required":false},)"
            R"({"key":"insertIndex","type":"u64","required":false}]},)"
            R"({"name":"upload_data","args":[{"key":"sessionId","type":"string","required":true},{"key":"data","type":"array<u8>","required":true},)"
            R"({"key":"filename","type":"string","required":true},{"key":"remoteDirPath","type":"string","required":false}]},)"
            R"({"name":"upload_file","args":[{"key":"sessionId","type":"string","required":true},{"key":"localPath","type":"string","required":true},)"
            R"({"key":"filename","type":"string","required":true}]},)"
            R"({"name":"verify_service_token","args":[{"key":"serviceId","type":"string","required":true},)"
            R"({"key":"fields","type":"map<string>","required":true}]},)"
            R"({"name":"write_remote_file","args":[{"key":"sessionId","type":"string","required":true},{"key":"remotePath","type":"string","required":true},{"key":"content","type":"array<u8>","required":true}]}])");
}

}  // namespace
