/*
 * Lets a test drive the asynchronous command layer with plain blocking calls: Backend::call
 * dispatches a command and waits for its answer, and Backend::run does the same for a coroutine.
 * The free coroutines go past the commands to the core's shared state; those that need one part of
 * it lock the core, copy a handle, unlock, and then lock that part. Page events collect in
 * RecordingEmitter until taken, while the gate's events are read from a receiver on the core's
 * bus. The relay must be running before a token can be issued.
 */
#pragma once
// The command layer in process over a real core with its data in a temporary directory
// and the relay on a free port; page events recorded; helpers that reach the core.
#include "commands/commands.hpp"
#include "lib/app_state.hpp"
#include "lib/registry.hpp"
#include "mcp/relay/relay.hpp"
#include "support/fake_credential_backend.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace agentcmds {


namespace asio = boost::asio;
using namespace quorvel::app;
using nlohmann::json;
using quorvel::core::events::CoreEvent;
using quorvel::core::events::EventReceiver;
using quorvel::core::policy::types::Capability;
using quorvel::core::policy::types::PolicyDecision;

// The npm package of server-everything has to be installed below this directory for the relay
// tests to start it.
inline const std::string kNodeDir = std::string(QUORVEL_FIXTURES_DIR) + "/node";

struct Event {
  std::string name;
  json payload;
};

// Commands can send from pool threads while the test thread takes, so the list is touched only
// under the mutex.
class RecordingEmitter final : public EventEmitter {
 public:
  void send_all(std::string_view event, RawJson payload) override {
    std::lock_guard lock(mu_);
    // Parsing lets tests compare payloads by value, and a payload that is not valid JSON throws
    // here and is not recorded.
    events_.push_back({std::string(event), json::parse(payload.text)});
  }
  // The window label is dropped, so a test can't tell a targeted event from a broadcast.
  void send_to(std::string_view, std::string_view event, RawJson payload) override { send_all(event, payload); }
  std::vector<Event> take() {
    std::lock_guard lock(mu_);
    // Returning and emptying happen in one step under the lock, so no event is lost or handed out
    // twice.
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

// On success error is empty; on failure value is null and error has the command's text. The
// default, a failure with no text, is what call() returns when no answer came.
struct Answer {
  bool ok = false;
  json value;
  std::string error;
};

inline asio::awaitable<std::string> issue_token(AppState state, std::string session_id) {
  auto op = state.core->lock();
  auto core = co_await std::move(op);
  auto table = core->mcp_relay.session_tokens;
  // The core is released before the table is awaited, so the two locks are not held together.
  core.unlock();
  if (!table) co_return std::string();
  std::string token = quorvel::core::app::CoreSupervisor::generate_session_token();
  auto op2 = table->lock();
  auto tokens = co_await std::move(op2);
  (*tokens)[token] = quorvel::core::mcp::relay::TokenEntry{session_id, quorvel::core::mcp::relay::now_iso(), false};
  co_return token;
}

// Returns the status as JSON text, so a plain state keeps its quotes, as in "executing" with them
// included. The bare word none, for an unknown id, therefore can't be mistaken for a state.
inline asio::awaitable<std::string> request_status(AppState state, std::string id) {
  auto op = state.core->lock();
  auto core = co_await std::move(op);
  auto bridge = core->agent_bridge;
  core.unlock();
  auto op2 = bridge->lock();
  auto requests = co_await std::move(op2);
  auto record = requests->get(id);
  co_return record ? quorvel::core::util::json::write(record->status) : std::string("none");
}

// Puts a decision for one session straight into the policy engine, which lets a test set up a Deny
// without a user's answer.
inline asio::awaitable<void> set_policy(AppState state, std::string session_id, Capability cap, PolicyDecision d) {
  auto op = state.core->lock();
  auto core = co_await std::move(op);
  auto policy = core->policy_engine;
  core.unlock();
  auto op2 = policy->lock();
  auto engine = co_await std::move(op2);
  engine->set_session_override(std::move(session_id), std::move(cap), d);
}

inline asio::awaitable<void> stop_relay(AppState state) {
  auto op = state.core->lock();
  auto core = co_await std::move(op);
  // The core stays locked during the stop; the guard lets go when the coroutine ends.
  core->mcp_relay.stop();
}

inline asio::awaitable<std::shared_ptr<EventReceiver>> subscribe(AppState state) {
  auto op = state.core->lock();
  auto core = co_await std::move(op);
  // Shared, so that the same receiver can be passed to several drains, each going on where the
  // last one stopped.
  co_return std::make_shared<EventReceiver>(core->event_bus.subscribe());
}

// The relay's session tokens now (none while it is stopped).
inline asio::awaitable<std::vector<quorvel::core::mcp::relay::TokenEntry>> token_entries(AppState state) {
  auto op = state.core->lock();
  auto core = co_await std::move(op);
  auto table = core->mcp_relay.session_tokens;
  core.unlock();
  std::vector<quorvel::core::mcp::relay::TokenEntry> out;
  if (!table) co_return out;
  auto op2 = table->lock();
  auto tokens = co_await std::move(op2);
  for (const auto& [token, entry] : *tokens) out.push_back(entry);
  co_return out;
}

struct GateEvent {
  std::string kind;  // "approval_required", "completed", "denied", "failed"
  std::string request_id;
};

// The agent events of the relay's gate, as the session's event bridge sees them.
inline asio::awaitable<std::vector<GateEvent>> drain_gate_events(std::shared_ptr<EventReceiver> rx) {
  std::vector<GateEvent> out;
  // Takes what is already queued and does not wait for more. A test must first wait for something
  // that follows the event, such as the agent's reply, or it may drain too early.
  while (auto ev = rx->try_recv()) {
    auto* held = std::get_if<std::shared_ptr<const CoreEvent>>(&*ev);
    // The receiver can also yield something other than an event, which is skipped.
    if (!held) continue;
    const CoreEvent& e = **held;
    if (auto* a = e.get_if<CoreEvent::AgentApprovalRequired>()) out.push_back({"approval_required", a->request_id});
    if (auto* c = e.get_if<CoreEvent::AgentCompleted>()) out.push_back({"completed", c->request_id});
    if (auto* d = e.get_if<CoreEvent::AgentDenied>()) out.push_back({"denied", d->request_id});
    if (auto* f = e.get_if<CoreEvent::AgentFailed>()) out.push_back({"failed", f->request_id});
  }
  co_return out;
}

// Only the outcomes, in order.
inline asio::awaitable<std::vector<std::string>> drain_outcomes(std::shared_ptr<EventReceiver> rx) {
  // This uses up the approval_required events too, so a later drain_gate_events won't see them.
  auto op = drain_gate_events(std::move(rx));
  auto all = co_await std::move(op);
  std::vector<std::string> out;
  for (auto& e : all)
    if (e.kind != "approval_required") out.push_back(e.kind);
  co_return out;
}

class Backend {
 public:
  // The default limit is longer than the 90 s that call() waits, so an approval doesn't run out
  // under a test that is merely slow.
  explicit Backend(std::chrono::milliseconds approval_timeout = std::chrono::seconds(120)) {
    quorvel::core::app::CoreSupervisor::Options options;
    options.data_dir = dir_.path() / ".quorvel";
    options.credential_backend = std::make_shared<quorvel::test::FakeCredentialBackend>();
    // Port 0 asks the system for a free port; the real one is the value that mcp_start_relay
    // returns.
    options.relay_port = 0;
    options.relay_limits.approval_timeout = approval_timeout;
    options.mcp_client.stdio.shutdown_grace = std::chrono::milliseconds(500);
    state = AppState::create(pool_.get_executor(), std::move(options));
    registry_ = std::make_unique<Registry>(Services{pool_.get_executor(), events, state});
    commands::register_all(*registry_);
  }
  // The relay goes first, so that agents can't send new calls while the server stops. Both steps
  // need the pool and the registry alive. Then the references to the core are dropped, and join
  // waits for the work still on the pool. The stop's answer is ignored, because many tests never
  // started the server.
  ~Backend() {
    run(stop_relay(state));
    call("mcp_stop_server", {{"serverId", "everything"}});
    registry_.reset();
    state = AppState{};
    pool_.join();
  }

  Answer call(const std::string& cmd, const json& args = json::object()) {
    // Shared with the callback, which may still fire after a time-out has made this function
    // return.
    auto done = std::make_shared<std::promise<CommandResult>>();
    auto result = done->get_future();
    registry_->dispatch(cmd, args, "main", [done](CommandResult r) { done->set_value(std::move(r)); });
    if (result.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
      ADD_FAILURE() << cmd << " gave no answer";
      return {};
    }
    auto r = result.get();
    if (!r) return Answer{false, json(), r.error()};
    return Answer{true, json::parse(r->text), {}};
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    // Blocks until the coroutine ends and rethrows what it threw. Meant for the test's thread: a
    // pool thread waiting here would be one fewer to run the work.
    return asio::co_spawn(pool_, std::move(op), asio::use_future).get();
  }

  // Server-everything behind the registry and the relay running on a free port.
  std::uint16_t start_relay_with_everything() {
    json config = {{"id", "everything"},
                   {"name", "Everything"},
                   {"transport", {{"type", "stdio"}}},
                   {"command", "node"},
                   {"args", {kNodeDir + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js", "stdio"}}};
    EXPECT_TRUE(call("mcp_register_server", {{"config", config}}).ok);
    auto started = call("mcp_start_server", {{"serverId", "everything"}});
    EXPECT_TRUE(started.ok) << started.error;
    auto relay = call("mcp_start_relay");
    EXPECT_TRUE(relay.ok) << relay.error;
    // Events from the start-up are dropped, so a test begins with an empty recorder.
    events->take();
    // If the relay did not start, value is null and this conversion throws, which ends the test
    // instead of returning a false port.
    return relay.value.get<std::uint16_t>();
  }

  // Waits (bounded) until `n` requests wait for the user; their records.
  json wait_pending(std::size_t n) {
    json list;
    // At most 600 rounds with 50 ms pauses, so about 30 s plus the time of the calls.
    for (int i = 0; i < 600; ++i) {
      list = call("list_pending_approvals").value;
      if (list.size() >= n) return list;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no " << n << " waiting requests: " << list.dump();
    // After a time-out this is the last list seen, which can hold fewer than n records.
    return list;
  }

  // Keeps the log's own order, oldest first, so tests can compare the whole sequence.
  std::vector<std::string> audit_types(const std::string& session) {
    std::vector<std::string> out;
    for (const auto& e : call("get_audit_log", {{"sessionId", session}}).value) out.push_back(e["event_type"]);
    return out;
  }

  std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
  AppState state;

 private:
  quorvel::test::TempDir dir_;
  // Being a member, the pool exists before the constructor's body hands its executor to the core
  // and the registry.
  asio::thread_pool pool_{3};
  std::unique_ptr<Registry> registry_;
};

}  // namespace agentcmds
