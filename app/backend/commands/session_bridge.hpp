#pragma once
// The per-session event bridge: one task per terminal session that takes the core
// events off the bus, keeps those of its own session (and, for SSH sessions, the
// server-level MCP events), and emits each as a named page event. After forwarding an
// output chunk it scans it for announced ports with a detector of its own, so terminal
// output never waits on the supervisor's lock.
//
// It ends when the bus closes or after forwarding its session's last status:
// "Disconnected", "Closed" or "Exited (code: N)".
//
// Thread-safety: the task owns everything it holds; the emitter is thread-safe.
#include "events/event_bus.hpp"
#include "lib/events.hpp"
#include "lib/raw_json.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::app::commands {

enum class BridgeVariant { Ssh, Local };

// {"data":[n,...],"session_id":"..."}: the "session:output" payload, written directly
// (one pass over the bytes, no value per byte).
std::string output_payload(std::string_view session_id, std::span<const std::uint8_t> data);
// Appends the bytes as a JSON array of numbers.
void append_byte_array(std::string& out, std::span<const std::uint8_t> data);

struct PageEvent {
  std::string_view name;
  RawJson payload;
};

// The page event for `event` as the bridge of `own_id` forwards it, or none when that
// bridge passes it by.
std::optional<PageEvent> bridge_event(const core::events::CoreEvent& event, std::string_view own_id,
                                      BridgeVariant variant);

// A session status after which its session sends nothing more.
bool is_final_status(std::string_view status);

// The task body; `events` receives every page event.
boost::asio::awaitable<void> run_session_bridge(std::shared_ptr<EventEmitter> events, std::string session_id,
                                                core::events::EventReceiver rx, BridgeVariant variant);
// Starts it detached on `ex`.
void spawn_session_bridge(boost::asio::any_io_executor ex, std::shared_ptr<EventEmitter> events,
                          std::string session_id, core::events::EventReceiver rx, BridgeVariant variant);

}  // namespace quorvel::app::commands
