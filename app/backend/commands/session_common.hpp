#pragma once
// What the session, file, transfer and forward commands share: the session lookups.
#include "lib/app_state.hpp"
#include "session/session_actor.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

namespace quorvel::app::commands {

// True when the session registry holds the session and it is a local shell; false for
// SSH sessions and unknown ids. Takes the supervisor's lock: call it without holding it.
boost::asio::awaitable<bool> is_local_session(AppState state, std::string session_id);

// Closes every session as close_session does one: its shell or connection ends, its
// forwards and relay tokens go. Takes the supervisor's lock: call it without holding it.
boost::asio::awaitable<void> close_every_session(AppState state);

// "세션을 찾을 수 없습니다: {}": the file, transfer and forward commands' text for a
// session without a command sender.
inline constexpr const char* kSessionNotFoundKo = "세션을 찾을 수 없습니다: {}";

// Runs under the core's lock once the session's sender is found, before the send: it
// records what the command starts and completes the command with what it got.
using BeforeSend = std::function<void(core::app::CoreSupervisor&, core::session::SessionCommand&)>;

// Looks up the session's command sender and queues `command` while holding the core, so
// commands reach the actor in the order they took the lock; waits while the queue is
// full. Errors: `not_found` filled with the id, or `send_failed` with the queue's text.
boost::asio::awaitable<core::util::Expected<void>> queue_session_command(AppState state, std::string session_id,
                                                                         core::session::SessionCommand command,
                                                                         const char* not_found,
                                                                         const char* send_failed,
                                                                         BeforeSend before_send = {});

}  // namespace quorvel::app::commands
