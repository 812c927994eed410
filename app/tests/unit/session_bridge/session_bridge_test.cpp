// The session event bridge: what each variant passes, the payloads as the page reads
// them, port detection on output, and when the bridge ends.
#include "commands/session_bridge.hpp"
#include "support/async_run.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

namespace quorvel::app::commands {
namespace {

using core::events::CoreEvent;
using core::events::EventBus;
using core::events::SessionState;
using Status = CoreEvent::SessionStatus;
using nlohmann::json;

// The session the bridge under test serves. Tests build near misses from it, which relies on its
// last character not being 'c'.
constexpr const char* kOwn = "0b6f7c1e-8d3a-4f7e-9a41-3c2d1e0f9a8b";

struct Emitted {
  std::string name;
  std::string payload;
};

// Keeps what was sent to the pages in arrival order. The mutex guards events_, and events()
// returns a copy, so a caller can keep its result while more is sent.
class Recorder final : public EventEmitter {
 public:
  void send_all(std::string_view event, RawJson payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload.text)});
  }
  // The bridge addresses no single window, so a call here marks the test as failed but lets it run
  // on.
  void send_to(std::string_view, std::string_view, RawJson) override { ADD_FAILURE() << "bridge emits to all windows"; }
  std::vector<Emitted> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Emitted> events_;
};

// Goes through unsigned char values, so "\xff" becomes the byte 255 and non-ASCII text keeps its
// UTF-8 bytes.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(OutputPayload, WritesSortedKeysAndOneNumberPerByte) {
  EXPECT_EQ(output_payload("s1", {}), R"({"data":[],"session_id":"s1"})");
  // The values sit at the edges between one, two and three digits (9 and 10, 99 and 100) and at
  // both ends of a byte, where a hand-written number formatter would slip. The quote in the
  // session id must come out escaped.
  const std::vector<std::uint8_t> all = {0, 9, 10, 99, 100, 200, 255};
  EXPECT_EQ(output_payload("s\"1", all), R"({"data":[0,9,10,99,100,200,255],"session_id":"s\"1"})");
  // Every byte value round-trips through a JSON reader.
  std::vector<std::uint8_t> every;
  // 7 and 256 share no factor, so i * 7 cut to a byte visits all 256 values before repeating; 768
  // steps give each value three times, out of numeric order. For example i = 37 gives 259, which
  // is stored as 3.
  for (int i = 0; i < 256 * 3; ++i) every.push_back(static_cast<std::uint8_t>(i * 7));
  json parsed = json::parse(output_payload(kOwn, every));
  EXPECT_EQ(parsed["data"].get<std::vector<std::uint8_t>>(), every);
  EXPECT_EQ(parsed["session_id"], kOwn);
}

TEST(BridgeEvent, OwnAnyAndDroppedPerVariant) {
  const std::string own = kOwn;
  std::string other_byte = own;
  // Same length as the own id and different only in its last byte, so a comparison that stops
  // early would let it through.
  other_byte.back() = 'c';
  // The longer and shorter ids catch a prefix match in either direction: only the whole id may
  // count as the bridge's own.
  const std::string longer = own + "0";
  const std::string shorter = own.substr(0, own.size() - 1);
  struct Case {
    CoreEvent event;
    bool ssh;
    bool local;
  };
  // Both variants pass the own session's output, status, error and agent events. Transfers,
  // forwards, ports, downloads and MCP events pass for Ssh only. MCP events are not filtered by
  // session: McpToolCalled carries a foreign id here and still passes for Ssh. A new event kind
  // needs a row with its expected result for both variants.
  const std::vector<Case> cases = {
      {CoreEvent::SessionOutput{own, bytes("x")}, true, true},
      {CoreEvent::SessionOutput{other_byte, bytes("x")}, false, false},
      {CoreEvent::SessionOutput{longer, bytes("x")}, false, false},
      {CoreEvent::SessionOutput{shorter, bytes("x")}, false, false},
      {Status{own, SessionState::Running}, true, true},
      {CoreEvent::SessionError{own, "e"}, true, true},
      {CoreEvent::TransferProgress{"t", own, 1, 2, 50.0}, true, false},
      {CoreEvent::TransferCompleted{"t", own, "/r", "f"}, true, false},
      {CoreEvent::TransferFailed{"t", own, "e"}, true, false},
      {CoreEvent::ForwardCreated{"f", own, 8080, "localhost", 80, "http://127.0.0.1:8080"}, true, false},
      {CoreEvent::ForwardError{"f", own, "e"}, true, false},
      {CoreEvent::ForwardClosed{"f", own}, true, false},
      {CoreEvent::AgentApprovalRequired{"r", own, "c", json::object()}, true, true},
      {CoreEvent::AgentApprovalRequired{"r", other_byte, "c", json::object()}, false, false},
      {CoreEvent::AgentCompleted{"r", own, "c", std::nullopt}, true, true},
      {CoreEvent::AgentDenied{"r", own, "c"}, true, true},
      {CoreEvent::AgentFailed{"r", own, "c", "e"}, true, true},
      {CoreEvent::PortDetected{own, "127.0.0.1", 3000, "http", std::nullopt}, true, false},
      {CoreEvent::DownloadCompleted{"t", own, "/l", "f"}, true, false},
      {CoreEvent::DownloadFailed{"t", own, "e"}, true, false},
      {CoreEvent::McpServerStarted{"s", "S", 3}, true, false},
      {CoreEvent::McpServerStopped{"s"}, true, false},
      {CoreEvent::McpServerError{"s", "e"}, true, false},
      {CoreEvent::McpToolCalled{"s", "t", other_byte}, true, false},
      {CoreEvent::McpToolResult{"s", "t", true, std::nullopt}, true, false},
  };
  for (const auto& c : cases) {
    // Only whether something is passed is checked here; the tag in the message tells which row
    // failed, since the loop carries on after a mismatch.
    EXPECT_EQ(bridge_event(c.event, own, BridgeVariant::Ssh).has_value(), c.ssh) << "tag " << c.event.tag();
    EXPECT_EQ(bridge_event(c.event, own, BridgeVariant::Local).has_value(), c.local) << "tag " << c.event.tag();
  }
}

TEST(BridgeEvent, PayloadsAsThePageReadsThem) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    CoreEvent event;
    std::string name;
    std::string payload;
  };
  // Payloads are compared as exact text, so key order and number format count: 50.0 keeps its
  // fraction. NaN and infinity become null, as JSON has no form for them. An absent result or tool
  // session is written as null, while an approval request without a server leaves out server_id
  // and server_name altogether. The delimiter x in R"x( is needed where the payload contains )",
  // which would end a plain raw string early.
  const std::vector<Case> cases = {
      {CoreEvent::SessionError{"s", "끊김"}, "session:status", R"({"session_id":"s","status":"Error: 끊김"})"},
      {Status::reconnecting("s", 1, 5), "session:status",
       R"x({"session_id":"s","status":"Reconnecting (1/5)"})x"},
      {CoreEvent::TransferProgress{"t", "s", 5, 10, 50.0}, "transfer:progress",
       R"({"bytes_sent":5,"percentage":50.0,"session_id":"s","total_bytes":10,"transfer_id":"t"})"},
      {CoreEvent::TransferProgress{"t", "s", 0, 0, nan}, "transfer:progress",
       R"({"bytes_sent":0,"percentage":null,"session_id":"s","total_bytes":0,"transfer_id":"t"})"},
      {CoreEvent::TransferProgress{"t", "s", 0, 0, inf}, "transfer:progress",
       R"({"bytes_sent":0,"percentage":null,"session_id":"s","total_bytes":0,"transfer_id":"t"})"},
      {CoreEvent::TransferCompleted{"t", "s", "/tmp/a", "a"}, "transfer:completed",
       R"({"filename":"a","remote_path":"/tmp/a","session_id":"s","transfer_id":"t"})"},
      {CoreEvent::ForwardCreated{"f", "s", 8080, "localhost", 80, "http://127.0.0.1:8080"}, "forward:created",
       R"({"forward_id":"f","local_port":8080,"remote_host":"localhost","remote_port":80,"session_id":"s","suggested_url":"http://127.0.0.1:8080"})"},
      {CoreEvent::AgentApprovalRequired{"r", "s", "shell_exec", json{{"b", 1}, {"a", {1, 2}}}},
       "agent:approval_required", R"({"capability":"shell_exec","params":{"a":[1,2],"b":1},"request_id":"r","session_id":"s"})"},
      {CoreEvent::AgentApprovalRequired{"r", "s", "tool.call:system-exec", json::object(), "ev", "Everything"},
       "agent:approval_required",
       R"({"capability":"tool.call:system-exec","params":{},"request_id":"r","server_id":"ev","server_name":"Everything","session_id":"s"})"},
      {CoreEvent::AgentCompleted{"r", "s", "c", std::nullopt}, "agent:completed",
       R"({"capability":"c","data":null,"request_id":"r","session_id":"s"})"},
      {CoreEvent::AgentFailed{"r", "s", "c", "e"}, "agent:failed",
       R"({"capability":"c","error":"e","request_id":"r","session_id":"s"})"},
      {CoreEvent::DownloadCompleted{"t", "s", "/home/u/Downloads/x", "x"}, "download:completed",
       R"({"filename":"x","local_path":"/home/u/Downloads/x","session_id":"s","transfer_id":"t"})"},
      {CoreEvent::McpServerStarted{"id", "name", 4}, "mcp:server_started",
       R"({"server_id":"id","server_name":"name","tools_count":4})"},
      {CoreEvent::McpToolResult{"id", "tool", false, std::nullopt}, "mcp:tool_result",
       R"({"is_error":false,"server_id":"id","session_id":null,"tool_name":"tool"})"},
      {CoreEvent::PortDetected{"s", "127.0.0.1", 5173, "http", std::string("Vite")}, "port:detected",
       R"({"host":"127.0.0.1","label":"Vite","port":5173,"scheme":"http","session_id":"s"})"},
  };
  for (const auto& c : cases) {
    // Ssh is used because it passes all the kinds in the table; Local would drop the transfer,
    // forward, download, MCP and port rows.
    auto page = bridge_event(c.event, "s", BridgeVariant::Ssh);
    // An empty result must end the test here, since the checks below dereference it.
    ASSERT_TRUE(page) << c.name;
    EXPECT_EQ(page->name, c.name);
    EXPECT_EQ(page->payload.text, c.payload);
  }
}

// Every status the core reports, as the page gets it in "session:status", and whether
// the bridge takes it as its session's last.
TEST(StatusText, EachStateReachesThePageAsItsText) {
  struct Case {
    CoreEvent event;
    std::string text;
    bool final;
  };
  // An error is not final even though its text reads like an ending, because the session may still
  // go on reconnecting. Exit codes are final whatever their value, 0 and negative ones included;
  // the smallest 32-bit value checks that the sign and all digits survive.
  const std::vector<Case> cases = {
      {Status{"s", SessionState::Running}, "Running", false},
      {Status::reconnecting("s", 1, 5), "Reconnecting (1/5)", false},
      {Status::reconnecting("s", 5, 5), "Reconnecting (5/5)", false},
      {Status{"s", SessionState::Disconnected}, "Disconnected", true},
      {Status{"s", SessionState::Closed}, "Closed", true},
      {Status::exited("s", 0), "Exited (code: 0)", true},
      {Status::exited("s", 1), "Exited (code: 1)", true},
      {Status::exited("s", 255), "Exited (code: 255)", true},
      {Status::exited("s", 137), "Exited (code: 137)", true},
      {Status::exited("s", -1), "Exited (code: -1)", true},  // ended by a signal
      {Status::exited("s", std::numeric_limits<std::int32_t>::min()), "Exited (code: -2147483648)", true},
      {CoreEvent::SessionError{"s", "끊김"}, "Error: 끊김", false},
      {CoreEvent::SessionError{"s", "재연결 실패 (1/5): ü — 😀"}, "Error: 재연결 실패 (1/5): ü — 😀", false},
      {CoreEvent::SessionError{"s", ""}, "Error: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Status text must not depend on the variant, so both are held to the same payload.
    for (auto variant : {BridgeVariant::Ssh, BridgeVariant::Local}) {
      auto page = bridge_event(c.event, "s", variant);
      ASSERT_TRUE(page);
      EXPECT_EQ(page->name, "session:status");
      // The text is pasted in without escaping, so a row whose text holds a quote, a backslash or
      // a control character would need its escaped form here.
      EXPECT_EQ(page->payload.text, R"({"session_id":"s","status":")" + c.text + R"("})");
    }
    // SessionError is a different alternative from SessionStatus, so get_if gives null for it and
    // the short circuit makes it count as not final.
    const auto* status = c.event.get_if<Status>();
    EXPECT_EQ(status != nullptr && status->is_final(), c.final);
  }
}

class BridgeRun : public ::testing::Test {
 protected:
  // Runs the bridge over what `publish` put on the bus; it must end by itself.
  std::vector<Emitted> run(BridgeVariant variant, const std::vector<CoreEvent>& publish, bool close_bus = false) {
    // Held by pointer so that the bus can be destroyed before the bridge starts.
    auto bus = std::make_unique<EventBus>();
    // The subscription comes before publishing, so the events wait in the receiver and the bridge
    // finds them there when it runs.
    auto rx = bus->subscribe_session(kOwn);
    for (const auto& e : publish) bus->publish(e);
    // Without this, the published events must include a final status of kOwn, or the bridge would
    // keep waiting for more.
    if (close_bus) bus.reset();
    auto recorder = std::make_shared<Recorder>();
    boost::asio::io_context io;
    test::run_async(io, run_session_bridge(recorder, kOwn, std::move(rx), variant));
    return recorder->events();
  }

  // Drops the payloads and keeps the order, for tests that care only about which events came and
  // when.
  static std::vector<std::string> names(const std::vector<Emitted>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }
};

TEST_F(BridgeRun, EndsAfterItsSessionsLastStatusAndNotBefore) {
  // One row for each way a session can end, with the text the page must see for it.
  const std::vector<std::pair<Status, std::string>> lasts = {
      {Status{kOwn, SessionState::Closed}, "Closed"},
      {Status{kOwn, SessionState::Disconnected}, "Disconnected"},
      {Status::exited(kOwn, 0), "Exited (code: 0)"},
      {Status::exited(kOwn, -1), "Exited (code: -1)"},
  };
  // Stops just before the status value, so the expectations below add the quoted text and the
  // closing brace themselves.
  const std::string own = std::string(R"({"session_id":")") + kOwn + R"(","status":)";
  for (const auto& [last, text] : lasts) {
    // Two decoys come before the real ending: another session's Closed, and an error whose message
    // is "Closed". Neither may end the bridge. The output published after the final status must
    // not reach the page, which leaves four events: Running, Reconnecting, the error and the last
    // status.
    auto events = run(BridgeVariant::Local, {Status{kOwn, SessionState::Running}, Status::reconnecting(kOwn, 1, 5),
                                             Status{"other", SessionState::Closed},
                                             CoreEvent::SessionError{kOwn, "Closed"}, last,
                                             CoreEvent::SessionOutput{kOwn, bytes("after")}});
    // Stops the test on a wrong count, as the entries are read by index below.
    ASSERT_EQ(events.size(), 4u) << text;
    EXPECT_EQ(events[0].payload, own + R"("Running"})");
    EXPECT_EQ(events[1].payload, own + R"x("Reconnecting (1/5)"})x");
    EXPECT_EQ(events[2].payload, own + R"("Error: Closed"})");
    EXPECT_EQ(events[3].payload, own + "\"" + text + "\"}");
  }
}

// A recorder coroutine with nothing to wait for; the test's lambda does its bookkeeping before it
// returns this.
boost::asio::awaitable<void> done() { co_return; }

// The recorder gets each status of the bridge's own session before the pages hear of it
// (a listing they ask for on hearing it shows it), and no other session's.
TEST_F(BridgeRun, EachOwnStatusIsRecordedBeforeThePagesHearOfIt) {
  // With the bus already destroyed, the statuses still queued must be recorded and sent just as
  // with a live one.
  for (bool close_bus : {false, true}) {
    SCOPED_TRACE(close_bus ? "bus closed before the bridge ran" : "bus open");
    auto bus = std::make_unique<EventBus>();
    auto rx = bus->subscribe_session(kOwn);
    for (const CoreEvent& e : {CoreEvent{Status{kOwn, SessionState::Running}}, CoreEvent{Status{"other", SessionState::Closed}},
                               CoreEvent{Status::reconnecting(kOwn, 2, 5)}, CoreEvent{CoreEvent::SessionError{kOwn, "x"}},
                               CoreEvent{Status::exited(kOwn, 7)}}) {
      bus->publish(e);
    }
    if (close_bus) bus.reset();
    auto pages = std::make_shared<Recorder>();
    // Each recorded status with the number of page events sent before it.
    std::vector<std::pair<std::string, std::size_t>> recorded;
    // The page count is taken at the moment the bridge calls the recorder. Had the bridge sent the
    // status first, the count would be one higher.
    StatusRecorder record = [&recorded, pages](Status status) {
      recorded.emplace_back(status_text(status) + "@" + status.session_id, pages->events().size());
      return done();
    };
    boost::asio::io_context io;
    test::run_async(io, run_session_bridge(pages, kOwn, std::move(rx), BridgeVariant::Ssh, record));
    const std::string own = std::string("@") + kOwn;
    // The count jumps from 1 to 3 because the SessionError goes to the pages but is not handed to
    // the recorder. The other session's Closed shows up in neither list.
    EXPECT_EQ(recorded, (std::vector<std::pair<std::string, std::size_t>>{
                            {"Running" + own, 0}, {"Reconnecting (2/5)" + own, 1}, {"Exited (code: 7)" + own, 3}}));
    // Running, Reconnecting, the error and Exited.
    EXPECT_EQ(pages->events().size(), 4u);
  }
}

TEST_F(BridgeRun, EndsWhenTheBusCloses) {
  // No final status is published, so only the closed bus can end this run. The output queued
  // before the close is still delivered.
  auto events = run(BridgeVariant::Ssh, {CoreEvent::SessionOutput{kOwn, bytes("x")}}, true);
  EXPECT_EQ(names(events), std::vector<std::string>{"session:output"});
}

TEST_F(BridgeRun, PortsAreReportedOnceAndOnlyFromUtf8Chunks) {
  // The byte 0xff can't occur in UTF-8, so this chunk is not searched for ports although it holds
  // a readable address. It is still forwarded as output.
  std::vector<std::uint8_t> bad = bytes("listening on http://localhost:4000 \xff");
  // Port 5173 appears in two chunks but is reported once, right after the output that first showed
  // it. Port 4000 is missing because of its chunk's bad byte, and 6000 because it belongs to
  // another session. Local drops PortDetected events taken from the bus, so the port:detected here
  // comes from the bridge's own look at the output.
  auto events = run(BridgeVariant::Local, {CoreEvent::SessionOutput{kOwn, bad},
                                           CoreEvent::SessionOutput{kOwn, bytes("Local: http://localhost:5173/")},
                                           CoreEvent::SessionOutput{kOwn, bytes("again http://localhost:5173/")},
                                           CoreEvent::SessionOutput{"other", bytes("http://localhost:6000/")},
                                           Status{kOwn, SessionState::Closed}});
  EXPECT_EQ(names(events), (std::vector<std::string>{"session:output", "session:output", "port:detected",
                                                      "session:output", "session:status"}));
  json port = json::parse(events[2].payload);
  EXPECT_EQ(port["port"], 5173);
  EXPECT_EQ(port["session_id"], kOwn);
  // The output said localhost; the payload names the loopback address instead.
  EXPECT_EQ(port["host"], "127.0.0.1");
}

TEST_F(BridgeRun, LagIsLoggedAndForwardingGoesOn) {
  // Must exist before the bridge runs, or the lag warning would go by uncaptured.
  quorvel::test::LogCapture cap({"quorvel_app_lib::commands"});
  std::vector<CoreEvent> many;
  // Numbered ids show which events survive. The run uses Ssh because Local drops transfer events,
  // and closes the bus because no final status is among them.
  for (int i = 0; i < 301; ++i) many.push_back(CoreEvent::TransferProgress{"t" + std::to_string(i), kOwn, 1, 2, 50});
  auto events = run(BridgeVariant::Ssh, many, true);
  // The ring holds the last 256 of the 301.
  EXPECT_EQ(events.size(), 256u);
  // 301 - 256 = 45 events are lost, t0 to t44, so the first one delivered is t45. The quotes in
  // the search keep it to the whole id.
  EXPECT_NE(events.front().payload.find("\"t45\""), std::string::npos);
  EXPECT_TRUE(cap.contains("WARN quorvel_app_lib::commands: Event receiver lagged by 45 messages"))
      << (cap.lines().empty() ? "" : cap.lines().front());
}

TEST_F(BridgeRun, LocalSessionsPassTheirAgentEvents) {
  // The transfer and MCP events are there to be dropped by the Local variant, leaving two agent
  // events and the status.
  auto events = run(BridgeVariant::Local,
                    {CoreEvent::AgentApprovalRequired{"r1", kOwn, "shell_exec", json{{"command", "ls"}}},
                     CoreEvent::TransferProgress{"t", kOwn, 1, 2, 50},
                     CoreEvent::AgentDenied{"r1", kOwn, "shell_exec"}, CoreEvent::McpServerStopped{"x"},
                     Status{kOwn, SessionState::Closed}});
  // The status travels on the session's lane, the agent events are broadcast: between
  // the two there is no order, but none is lost when the session ends.
  auto got = names(events);
  // Sorting takes the unspecified order between lane and broadcast out of the comparison, so only
  // the set of events is checked.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"agent:approval_required", "agent:denied", "session:status"}));
}

// Terminal output waits for its lane's reader; a bridge that ended must not hold it.
TEST_F(BridgeRun, AnEndedBridgeHoldsNoPublisherBack) {
  // The second argument bounds a lane's output at 100 bytes, so the single 200-byte chunk below is
  // enough to fill it.
  EventBus bus(EventBus::kCapacity, 100);
  auto rx = bus.subscribe_session(kOwn);
  bus.publish(Status{kOwn, SessionState::Closed});
  // Queued behind the final status, so the bridge ends before it gets to this output. Only
  // dropping the receiver can free its room.
  bus.publish(CoreEvent::SessionOutput{kOwn, std::vector<std::uint8_t>(200, 'x')});
  // Taken while the session is still subscribed, and used again after the bridge has ended to see
  // the same lane's state.
  const auto lane = bus.sender().lane(kOwn);
  EXPECT_FALSE(lane.has_room());
  boost::asio::io_context io;
  test::run_async(io, run_session_bridge(std::make_shared<Recorder>(), kOwn, std::move(rx), BridgeVariant::Local));
  // The receiver was moved into the bridge, so it must be gone once the bridge has finished; that
  // is also what gives the lane its room back.
  EXPECT_EQ(bus.receiver_count(), 0u);
  EXPECT_TRUE(lane.has_room());
}

// Keeps what the pages would hold until they parsed it.
class HoldingRecorder final : public EventEmitter {
 public:
  void send_all(std::string_view event, RawJson) override {
    std::lock_guard lock(mutex_);
    names_.emplace_back(event);
  }
  void send_to(std::string_view, std::string_view, RawJson) override {}
  // Keeps the token but not the bytes: seen_ stores only the buffer's address, which is good for
  // comparing and must not be read through later.
  void emit_output(std::string_view, OutputBytes b, std::shared_ptr<const void> consumed) override {
    std::lock_guard lock(mutex_);
    names_.emplace_back("session:output");
    seen_.push_back(b->data());
    held_.push_back(std::move(consumed));
  }
  void release() {
    std::lock_guard lock(mutex_);
    // The tokens are destroyed while mutex_ is held, so nothing their release sets off may call
    // back into this recorder on the same thread.
    held_.clear();
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }
  std::vector<const std::uint8_t*> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
  std::vector<const std::uint8_t*> seen_;
  std::vector<std::shared_ptr<const void>> held_;
};

// The bridge takes output off its lane only while less than its bound is unparsed in
// the pages; meanwhile the session's agent requests still go out, and the bytes reach
// the emitter as they were published, not copied.
TEST_F(BridgeRun, OutputWaitsForThePagesToParseWhatTheyWereGiven) {
  EventBus bus;
  auto rx = bus.subscribe_session(kOwn);
  std::vector<const std::uint8_t*> published;
  for (int i = 0; i < 3; ++i) {
    std::vector<std::uint8_t> mib(1 << 20, static_cast<std::uint8_t>('a' + i));
    // Moving a vector hands over its buffer, so the address noted here stays that of the published
    // bytes.
    published.push_back(mib.data());
    bus.publish(CoreEvent::SessionOutput{kOwn, std::move(mib)});
  }
  // Queued behind the three chunks on the session's lane, so it can't go out, and the bridge can't
  // end, until the third chunk has.
  bus.publish(Status{kOwn, SessionState::Closed});
  auto recorder = std::make_shared<HoldingRecorder>();
  boost::asio::io_context io;
  // Set by the coroutine's completion handler, which lets the test tell a waiting bridge from a
  // finished one.
  bool ended = false;
  boost::asio::co_spawn(io, run_session_bridge(recorder, kOwn, std::move(rx), BridgeVariant::Local),
                        [&ended](std::exception_ptr) { ended = true; });
  // poll() runs what is ready and returns without blocking, so the bridge is left suspended at its
  // bound.
  io.poll();
  // With 1 MiB unparsed the bridge still takes the second chunk; with 2 MiB it stops. The third
  // chunk stays on the lane, which is the 1 MiB checked next.
  EXPECT_EQ(recorder->names(), (std::vector<std::string>{"session:output", "session:output"}));
  EXPECT_EQ(bus.sender().lane(kOwn).queued_bytes(), std::size_t{1} << 20);
  bus.publish(CoreEvent::AgentApprovalRequired{"r1", kOwn, "shell_exec", json{{"command", "ls"}}});
  // A context that ran out of work counts as stopped and would run nothing more without restart().
  io.restart();
  io.poll();
  // The request overtakes the third chunk and the status, both published earlier, because it does
  // not travel on the lane that is held back.
  EXPECT_EQ(recorder->names().back(), "agent:approval_required");
  EXPECT_FALSE(ended);

  // Drops the tokens for both chunks, which brings the unparsed amount below the bound and lets
  // the bridge go on.
  recorder->release();
  io.restart();
  // Returns as soon as no work is left; the five seconds only keep a stuck bridge from hanging the
  // test.
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(ended);
  EXPECT_EQ(recorder->names(), (std::vector<std::string>{"session:output", "session:output", "agent:approval_required",
                                                         "session:output", "session:status"}));
  // Equal addresses in equal order show that the emitter was given the published buffers
  // themselves.
  EXPECT_EQ(recorder->seen(), published);
}

}  // namespace
}  // namespace quorvel::app::commands
