#pragma once
// The per-session event bridge: one task per terminal session that takes its session's
// own lane and the broadcast events off the bus, keeps those of its own session (and,
// for SSH sessions, the server-level MCP events), and emits each as a named page event.
// Output goes to the pages as bytes, and at most a bounded amount of it is on its way
// at once: the bridge takes more off the lane only as the pages parse it, so a page
// that falls behind stops the session's reader instead of growing the program. After
// forwarding an output chunk it scans it for announced ports with a detector of its
// own, so terminal output never waits on the supervisor's lock. A status of its own
// session is handed to the recorder (the session registry, under that lock) before it
// is emitted, so the registry and the page never tell two states apart.
//
// It ends when the bus closes or after forwarding its session's last status
// (Disconnected, Closed or Exited).
//
// Thread-safety: the task owns everything it holds; the emitter is thread-safe.
#include "events/event_bus.hpp"
#include "lib/events.hpp"
#include "lib/raw_json.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::app::commands {

enum class BridgeVariant { Ssh, Local };

struct PageEvent {
  std::string_view name;
  RawJson payload;
  const EventType* type;
};

// The page event for `event` as the bridge of `own_id` forwards it, or none when that
// bridge passes it by.
std::optional<PageEvent> bridge_event(const core::events::CoreEvent& event, std::string_view own_id,
                                      BridgeVariant variant);

// The "session:status" text the page shows for a status or an error of the session;
// the only place these texts are made.
std::string status_text(const core::events::CoreEvent::SessionStatus& status);
std::string status_text(const core::events::CoreEvent::SessionError& error);

// Keeps a status of the session where a listing reads it (the session registry); the
// bridge waits for it before the pages hear of the status.
using StatusRecorder = std::function<boost::asio::awaitable<void>(core::events::CoreEvent::SessionStatus)>;

// The task body; `events` receives every page event.
boost::asio::awaitable<void> run_session_bridge(std::shared_ptr<EventEmitter> events, std::string session_id,
                                                core::events::SessionEvents rx, BridgeVariant variant,
                                                StatusRecorder record = {});
// Starts it detached on `ex`.
void spawn_session_bridge(boost::asio::any_io_executor ex, std::shared_ptr<EventEmitter> events,
                          std::string session_id, core::events::SessionEvents rx, BridgeVariant variant,
                          StatusRecorder record = {});

}  // namespace quorvel::app::commands
