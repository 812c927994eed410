/*
 * Carries one session's core events to the pages as named events with JSON bodies. A loop waits on
 * the session's own lane and on the shared broadcast channel, and passes each event to a forwarder
 * that filters it by type and session id before emitting it. Terminal output takes a separate
 * path: it is charged to a byte budget, scanned for ports, and held back on the lane while the
 * budget is full. The loop ends on the session's final status or on a closed channel. Everything
 * runs on a strand of its own, which the select needs.
 */
#include "commands/session_bridge.hpp"

#include <fmt/format.h>

#include <boost/asio/strand.hpp>
#include <cmath>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <variant>

#include "commands/page_events.hpp"
#include "portforward/port_detector.hpp"
#include "session/session_manager.hpp"
#include "util/byte_budget.hpp"
#include "util/detached.hpp"
#include "util/flow_limits.hpp"
#include "util/log.hpp"
#include "util/select.hpp"
#include "util/utf8.hpp"

namespace quorvel::app::commands {

namespace {

using core::events::CoreEvent;
using Json = nlohmann::json;

RawJson payload(const Json& v) { return RawJson::of(v); }

// Keeps the address of type beside its name, and forward dereferences that address when it emits.
// The type passed in must therefore outlive the PageEvent; a temporary would leave it dangling.
PageEvent page(const EventType& type, RawJson body) { return PageEvent{type.name(), std::move(body), &type}; }

Json nullable(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Own passes an event only when its session id is the bridge's, Any passes it without looking at
// the id, and Dropped withholds it from this kind of bridge.
enum class Scope { Own, Any, Dropped };

template <class E, class... Es>
constexpr bool is_one_of = (std::is_same_v<E, Es> || ...);

// Which bridges pass an event of type E: the server-level MCP events go to every SSH
// bridge; transfers, forwards and downloads exist for SSH sessions only; local shells
// get their own terminal, status and agent events.
template <class E>
constexpr Scope scope_of(BridgeVariant variant) {
  using C = CoreEvent;
  // The event type is settled at compile time and the variant at run time, so each branch below
  // gives one answer for SSH and possibly another for local.
  const bool ssh = variant == BridgeVariant::Ssh;
  if constexpr (is_one_of<E, C::McpServerStarted, C::McpServerStopped, C::McpServerError, C::McpToolCalled,
                          C::McpToolResult>) {
    return ssh ? Scope::Any : Scope::Dropped;
  } else if constexpr (is_one_of<E, C::SessionOutput, C::SessionStatus, C::SessionError, C::AgentApprovalRequired,
                                 C::AgentCompleted, C::AgentDenied, C::AgentFailed>) {
    // Both variants get these, so the variant plays no part here; bridge_event still compares the
    // session id.
    return Scope::Own;
  } else {
    // A type named in neither list above must appear here, or the build stops. Without this, a new
    // event would silently become SSH only.
    static_assert(is_one_of<E, C::TransferProgress, C::TransferCompleted, C::TransferFailed, C::ForwardCreated,
                            C::ForwardError, C::ForwardClosed, C::PortDetected, C::DownloadCompleted,
                            C::DownloadFailed>,
                  "a new event needs its scope");
    return ssh ? Scope::Own : Scope::Dropped;
  }
}

// The if constexpr chain compiles just the matching branch for each event type, so a branch may
// name fields that other events lack. No filtering happens here: callers decide first whether the
// event should go out.
PageEvent page_event(const CoreEvent& event) {
  return std::visit(
      [](const auto& e) -> PageEvent {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, CoreEvent::SessionOutput>) {
          // The body is wrapped as it comes from output_payload instead of being built as a Json
          // value. The forwarder sends output through emit_output and does not reach this branch;
          // a direct call of bridge_event does.
          return page(kSessionOutputEvent, RawJson{output_payload(e.session_id, e.data)});
        } else if constexpr (std::is_same_v<E, CoreEvent::SessionStatus>) {
          return page(events::kSessionStatus, payload({{"session_id", e.session_id}, {"status", status_text(e)}}));
        } else if constexpr (std::is_same_v<E, CoreEvent::SessionError>) {
          // An error reaches the pages as a status event whose text begins with "Error: ", so they
          // follow one event for both. It does not end the bridge, since forward tests only
          // SessionStatus for being final.
          return page(events::kSessionStatus, payload({{"session_id", e.session_id}, {"status", status_text(e)}}));
        } else if constexpr (std::is_same_v<E, CoreEvent::TransferProgress>) {
          // JSON has no NaN or infinity, so a percentage such as the result of 0.0 / 0.0 is sent
          // as null, while 42.5 stays a number.
          Json pct = std::isfinite(e.percentage) ? Json(e.percentage) : Json(nullptr);
          return page(events::kTransferProgress, payload({{"transfer_id", e.transfer_id},
                                                          {"session_id", e.session_id},
                                                          {"bytes_sent", e.bytes_sent},
                                                          {"total_bytes", e.total_bytes},
                                                          {"percentage", std::move(pct)}}));
        } else if constexpr (std::is_same_v<E, CoreEvent::TransferCompleted>) {
          return page(events::kTransferCompleted, payload({{"transfer_id", e.transfer_id},
                                                           {"session_id", e.session_id},
                                                           {"remote_path", e.remote_path},
                                                           {"filename", e.filename}}));
        } else if constexpr (std::is_same_v<E, CoreEvent::TransferFailed>) {
          return page(events::kTransferFailed,
                      payload({{"transfer_id", e.transfer_id}, {"session_id", e.session_id}, {"error", e.error}}));
        } else if constexpr (std::is_same_v<E, CoreEvent::ForwardCreated>) {
          return page(events::kForwardCreated, payload({{"forward_id", e.forward_id},
                                                        {"session_id", e.session_id},
                                                        {"local_port", e.local_port},
                                                        {"remote_host", e.remote_host},
                                                        {"remote_port", e.remote_port},
                                                        {"suggested_url", e.suggested_url}}));
        } else if constexpr (std::is_same_v<E, CoreEvent::ForwardError>) {
          return page(events::kForwardError,
                      payload({{"forward_id", e.forward_id}, {"session_id", e.session_id}, {"error", e.error}}));
        } else if constexpr (std::is_same_v<E, CoreEvent::ForwardClosed>) {
          return page(events::kForwardClosed, payload({{"forward_id", e.forward_id}, {"session_id", e.session_id}}));
        } else if constexpr (std::is_same_v<E, CoreEvent::AgentApprovalRequired>) {
          Json p{{"request_id", e.request_id}, {"session_id", e.session_id}, {"capability", e.capability},
                 {"params", e.params}};
          // The two server keys are left out altogether when the request names no server, so the
          // page tests for their presence and not for an empty string.
          if (!e.server_id.empty()) {
            p["server_id"] = e.server_id;
            p["server_name"] = e.server_name;
          }
          return page(events::kAgentApprovalRequired, payload(p));
        } else if constexpr (std::is_same_v<E, CoreEvent::AgentCompleted>) {
          return page(events::kAgentCompleted, payload({{"request_id", e.request_id},
                                                        {"session_id", e.session_id},
                                                        {"capability", e.capability},
                                                        {"data", e.data ? *e.data : Json(nullptr)}}));
        } else if constexpr (std::is_same_v<E, CoreEvent::AgentDenied>) {
          return page(
              events::kAgentDenied,
              payload({{"request_id", e.request_id}, {"session_id", e.session_id}, {"capability", e.capability}}));
        } else if constexpr (std::is_same_v<E, CoreEvent::AgentFailed>) {
          return page(events::kAgentFailed, payload({{"request_id", e.request_id},
                                                     {"session_id", e.session_id},
                                                     {"capability", e.capability},
                                                     {"error", e.error}}));
        } else if constexpr (std::is_same_v<E, CoreEvent::PortDetected>) {
          return page(events::kPortDetected, payload({{"session_id", e.session_id},
                                                      {"host", e.host},
                                                      {"port", e.port},
                                                      {"scheme", e.scheme},
                                                      {"label", nullable(e.label)}}));
        } else if constexpr (std::is_same_v<E, CoreEvent::DownloadCompleted>) {
          return page(events::kDownloadCompleted, payload({{"transfer_id", e.transfer_id},
                                                           {"session_id", e.session_id},
                                                           {"local_path", e.local_path},
                                                           {"filename", e.filename}}));
        } else if constexpr (std::is_same_v<E, CoreEvent::DownloadFailed>) {
          return page(events::kDownloadFailed,
                      payload({{"transfer_id", e.transfer_id}, {"session_id", e.session_id}, {"error", e.error}}));
        } else if constexpr (std::is_same_v<E, CoreEvent::McpServerStarted>) {
          return page(
              events::kMcpServerStarted,
              payload({{"server_id", e.server_id}, {"server_name", e.server_name}, {"tools_count", e.tools_count}}));
        } else if constexpr (std::is_same_v<E, CoreEvent::McpServerStopped>) {
          return page(events::kMcpServerStopped, payload({{"server_id", e.server_id}}));
        } else if constexpr (std::is_same_v<E, CoreEvent::McpServerError>) {
          return page(events::kMcpServerError, payload({{"server_id", e.server_id}, {"error", e.error}}));
        } else if constexpr (std::is_same_v<E, CoreEvent::McpToolCalled>) {
          return page(events::kMcpToolCalled, payload({{"server_id", e.server_id},
                                                       {"tool_name", e.tool_name},
                                                       {"session_id", nullable(e.session_id)}}));
        } else {
          // Closes the chain: an event type with no branch of its own fails to compile here
          // instead of being sent out as a tool result.
          static_assert(std::is_same_v<E, CoreEvent::McpToolResult>);
          return page(events::kMcpToolResult, payload({{"server_id", e.server_id},
                                                       {"tool_name", e.tool_name},
                                                       {"is_error", e.is_error},
                                                       {"session_id", nullable(e.session_id)}}));
        }
      },
      event.value);
}


}  // namespace

// Decides by type first and by session second, and builds the JSON only for an event that passes
// both. An empty result means this bridge has nothing to send, not that something failed.
std::optional<PageEvent> bridge_event(const CoreEvent& event, std::string_view own_id, BridgeVariant variant) {
  const Scope scope =
      std::visit([variant](const auto& e) { return scope_of<std::decay_t<decltype(e)>>(variant); }, event.value);
  if (scope == Scope::Dropped) return std::nullopt;
  if (scope == Scope::Own) {
    // A null id means the event names no session. An Own event without one is withheld, as it
    // cannot be matched to this bridge.
    const std::string* id = event.session_id();
    if (id == nullptr || *id != own_id) return std::nullopt;
  }
  return page_event(event);
}

std::string status_text(const CoreEvent::SessionStatus& status) {
  return core::session::status_text(core::session::reported_status(status));
}

std::string status_text(const CoreEvent::SessionError& error) { return "Error: " + error.error; }

namespace {

// The state of one bridge, kept in the frame of run_session_bridge for as long as its loop runs.
// Its methods take no lock: the loop calls them one at a time, awaiting each recording before it
// takes the next event.
struct Forwarder {
  std::shared_ptr<EventEmitter> events;
  std::string session_id;
  BridgeVariant variant;
  StatusRecorder record;
  // Past its bound the bridge takes no more off the session's lane until the pages have
  // parsed some (util/flow_limits.hpp).
  std::shared_ptr<core::util::ByteBudget> budget = std::make_shared<core::util::ByteBudget>(core::flow::kOutputInFlightBytes);
  // One detector serves the whole session and sees its valid output chunks in the order they were
  // sent.
  core::portforward::PortDetector detector;

  // True once the session's last status went out.
  bool forward(const std::shared_ptr<const CoreEvent>& event) {
    // Output skips bridge_event, so its session id is compared here. It returns false on every
    // path, because output never ends a session.
    if (auto* out = event->get_if<CoreEvent::SessionOutput>()) {
      if (out->session_id != session_id) return false;
      // The event pointer travels along with the address of its data, since that address is good
      // only while the event lives.
      OutputBytes bytes(event, &out->data);
      // The chunk's size is taken from the budget as it is emitted, and what take returns goes
      // with it. That ties the charge to this chunk, and the loop stops reading the lane once
      // has_room says no.
      events->emit_output(session_id, bytes, budget->take(out->data.size()));
      std::string_view text(reinterpret_cast<const char*>(out->data.data()), out->data.size());
      // The chunk has already gone to the pages; only the port scan needs text. A chunk cut inside
      // a character fails the test, for example one that ends after the first two bytes of the
      // three-byte EA B0 80, and is not scanned.
      if (!core::util::is_valid_utf8(text)) return false;
      for (auto& found : detector.scan(text)) {
        // The finding is turned into a page event on the spot and is not published on the bus. It
        // carries this bridge's own session id, so no id check is needed.
        CoreEvent detected = CoreEvent::PortDetected{session_id, std::move(found.host), found.port,
                                                     std::move(found.scheme), std::move(found.label)};
        auto ported = page_event(detected);
        events->emit_all(*ported.type, std::move(ported.payload));
      }
      return false;
    }
    auto page = bridge_event(*event, session_id, variant);
    if (!page) return false;
    events->emit_all(*page->type, std::move(page->payload));
    // Only an event that passed bridge_event gets this far, so a final status here belongs to this
    // session; another session's final status has already returned false.
    const auto* status = event->get_if<CoreEvent::SessionStatus>();
    return status != nullptr && status->is_final();
  }

  // A status of its own session is recorded before the pages hear of it, so a listing
  // they ask for on hearing it already shows it.
  boost::asio::awaitable<bool> record_and_forward(std::shared_ptr<const CoreEvent> event) {
    const auto* status = event->get_if<CoreEvent::SessionStatus>();
    // The recorder may be empty, in which case statuses are only forwarded. The id is compared
    // here because bridge_event, which drops other sessions' statuses, runs later.
    if (record && status != nullptr && status->session_id == session_id) {
      auto recording = record(*status);
      co_await std::move(recording);
    }
    co_return forward(event);
  }

  // Missed events are not fetched again; the count is logged and the loop goes on with the next
  // event.
  void lagged(const core::util::Lagged& lag) {
    core::util::log::Logger::get("quorvel_app_lib::commands")
        .warn(fmt::format("Event receiver lagged by {} messages", lag.missed));
  }
};

}  // namespace

boost::asio::awaitable<void> run_session_bridge(std::shared_ptr<EventEmitter> events, std::string session_id,
                                                core::events::SessionEvents rx, BridgeVariant variant,
                                                StatusRecorder record) {
  Forwarder f{std::move(events), std::move(session_id), variant, std::move(record)};
  // Both references point into rx, a by-value parameter that lives in the coroutine's frame, so
  // they stay valid across every suspension.
  auto& lane = rx.lane();
  auto& broadcast = rx.broadcast();
  for (;;) {
    // The lane is read only while the session's output in flight is under its bound;
    // the broadcast events (agent requests, transfers) are read all the same.
    const bool room = f.budget->has_room();
    // A null pointer leaves a branch out. With room the select waits on the lane and the
    // broadcast; without room it waits on the broadcast and the budget, so the bridge wakes when
    // bytes are released and does not spin. The result's index follows this order: 0 lane, 1
    // broadcast, 2 budget.
    auto next = core::util::select(room ? &lane : nullptr, broadcast, room ? nullptr : f.budget.get());
    auto picked = co_await std::move(next);
    // The budget branch brings no event. Going round again re-reads has_room, which puts the lane
    // back into the select.
    if (picked.index() == 2) continue;
    auto& got = picked.index() == 0 ? std::get<0>(picked) : std::get<1>(picked);
    // A closed lane ends the bridge at once; a closed broadcast first drains the lane below.
    if (std::holds_alternative<core::util::Closed>(got)) {
      // The bus is gone: what its session's lane still holds goes out first.
      if (picked.index() == 1) {
        // Takes only what is already queued and does not wait, and it does not consult the budget.
        // It stops when the lane is empty, at an entry that is not an event, or after the
        // session's final status.
        while (auto more = lane.try_recv()) {
          auto* event = std::get_if<std::shared_ptr<const CoreEvent>>(&*more);
          if (event == nullptr) break;
          auto forwarding = f.record_and_forward(*event);
          if (co_await std::move(forwarding)) break;
        }
      }
      co_return;
    }
    // Lag is not an end: the channel still delivers, so the loop continues after logging it.
    if (auto* lag = std::get_if<core::util::Lagged>(&got)) {
      f.lagged(*lag);
      continue;
    }
    auto forwarding = f.record_and_forward(std::get<std::shared_ptr<const CoreEvent>>(got));
    // False means the session is still going. True comes only from a final status of this session,
    // and the code below then finishes the bridge.
    if (!co_await std::move(forwarding)) continue;
    // The session has ended: what was broadcast before its last status still goes out.
    while (auto more = broadcast.try_recv()) {
      // An entry that holds no event, a lag or closed marker, ends the drain.
      auto* event = std::get_if<std::shared_ptr<const CoreEvent>>(&*more);
      if (event == nullptr) break;
      // The result is ignored because the bridge returns after this drain whatever the events say.
      // Events of other sessions are still filtered out by id.
      f.forward(*event);
    }
    co_return;
  }
}

// Returns without waiting for the bridge. The coroutine takes its arguments by value, so its frame
// owns the emitter pointer, the id, the receivers and the recorder after this call has returned.
void spawn_session_bridge(boost::asio::any_io_executor ex, std::shared_ptr<EventEmitter> events,
                          std::string session_id, core::events::SessionEvents rx, BridgeVariant variant,
                          StatusRecorder record) {
  // On a strand of its own, as the actor is: a select publishes its wait on one branch
  // before the next, and a wake-up on another pool thread must not resume the bridge
  // while the first thread is still arming the rest (that freed the select under it).
  core::util::spawn_detached(boost::asio::make_strand(ex),
                             run_session_bridge(std::move(events), std::move(session_id), std::move(rx), variant,
                                                std::move(record)),
                             "session event bridge");
}

}  // namespace quorvel::app::commands
