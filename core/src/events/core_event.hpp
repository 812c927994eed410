#pragma once
// The notifications the session actors and the relay publish on the event bus; the
// per-session forwarding tasks turn each into a named page event. The tags are fixed
// (the forwarders select on them): tag() is the variant index, and each struct carries
// its own `tag` constant. Fields are in their fixed order.
//
// Thread-safety: a plain value type. Events on the bus are shared immutably between
// receivers (shared_ptr<const CoreEvent>), so SessionOutput data is never copied per
// receiver.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::core::events {

// Where a session stands, as its actor reports it. Disconnected, Closed and Exited are
// each the session's last status.
enum class SessionState { Running, Reconnecting, Disconnected, Closed, Exited };

struct CoreEvent {
  struct SessionOutput {
    static constexpr std::size_t tag = 0;
    std::string session_id;
    std::vector<std::uint8_t> data;
  };
  struct SessionStatus {
    static constexpr std::size_t tag = 1;
    std::string session_id;
    SessionState state = SessionState::Running;
    std::int32_t exit_code = 0;      // Exited: signed, as the transport reported it
    std::uint32_t attempt = 0;       // Reconnecting: this attempt of max_attempts
    std::uint32_t max_attempts = 0;  // Reconnecting

    static SessionStatus exited(std::string id, std::int32_t code) {
      return SessionStatus{std::move(id), SessionState::Exited, code, 0, 0};
    }
    static SessionStatus reconnecting(std::string id, std::uint32_t attempt, std::uint32_t max) {
      return SessionStatus{std::move(id), SessionState::Reconnecting, 0, attempt, max};
    }
    // Nothing of its session follows this status.
    bool is_final() const noexcept {
      return state == SessionState::Disconnected || state == SessionState::Closed || state == SessionState::Exited;
    }
    friend bool operator==(const SessionStatus&, const SessionStatus&) = default;
  };
  struct SessionError {
    static constexpr std::size_t tag = 2;
    std::string session_id;
    std::string error;
  };
  struct TransferProgress {
    static constexpr std::size_t tag = 3;
    std::string transfer_id;
    std::string session_id;
    std::uint64_t bytes_sent = 0;
    std::uint64_t total_bytes = 0;
    double percentage = 0;
  };
  struct TransferCompleted {
    static constexpr std::size_t tag = 4;
    std::string transfer_id;
    std::string session_id;
    std::string remote_path;
    std::string filename;
  };
  struct TransferFailed {
    static constexpr std::size_t tag = 5;
    std::string transfer_id;
    std::string session_id;
    std::string error;
  };
  struct ForwardCreated {
    static constexpr std::size_t tag = 6;
    std::string forward_id;
    std::string session_id;
    std::uint16_t local_port = 0;
    std::string remote_host;
    std::uint16_t remote_port = 0;
    std::string suggested_url;
  };
  struct ForwardError {
    static constexpr std::size_t tag = 7;
    std::string forward_id;
    std::string session_id;
    std::string error;
  };
  struct ForwardClosed {
    static constexpr std::size_t tag = 8;
    std::string forward_id;
    std::string session_id;
  };
  struct AgentApprovalRequired {
    static constexpr std::size_t tag = 9;
    std::string request_id;
    std::string session_id;
    std::string capability;
    nlohmann::json params;
    // The server a relayed call goes to (its id and name); empty when none was found.
    std::string server_id;
    std::string server_name;
  };
  struct AgentCompleted {
    static constexpr std::size_t tag = 10;
    std::string request_id;
    std::string session_id;
    std::string capability;
    std::optional<nlohmann::json> data;
  };
  struct AgentDenied {
    static constexpr std::size_t tag = 11;
    std::string request_id;
    std::string session_id;
    std::string capability;
  };
  struct AgentFailed {
    static constexpr std::size_t tag = 12;
    std::string request_id;
    std::string session_id;
    std::string capability;
    std::string error;
  };
  // Not published: the forwarders emit "port:detected" themselves after scanning output.
  struct PortDetected {
    static constexpr std::size_t tag = 13;
    std::string session_id;
    std::string host;
    std::uint16_t port = 0;
    std::string scheme;
    std::optional<std::string> label;
  };
  struct DownloadCompleted {
    static constexpr std::size_t tag = 14;
    std::string transfer_id;
    std::string session_id;
    std::string local_path;
    std::string filename;
  };
  struct DownloadFailed {
    static constexpr std::size_t tag = 15;
    std::string transfer_id;
    std::string session_id;
    std::string error;
  };
  // 16 to 20 are not published: the MCP commands emit their page events directly.
  struct McpServerStarted {
    static constexpr std::size_t tag = 16;
    std::string server_id;
    std::string server_name;
    std::uint64_t tools_count = 0;
  };
  struct McpServerStopped {
    static constexpr std::size_t tag = 17;
    std::string server_id;
  };
  struct McpServerError {
    static constexpr std::size_t tag = 18;
    std::string server_id;
    std::string error;
  };
  struct McpToolCalled {
    static constexpr std::size_t tag = 19;
    std::string server_id;
    std::string tool_name;
    std::optional<std::string> session_id;
  };
  struct McpToolResult {
    static constexpr std::size_t tag = 20;
    std::string server_id;
    std::string tool_name;
    bool is_error = false;
    std::optional<std::string> session_id;
  };

  using Variant =
      std::variant<SessionOutput, SessionStatus, SessionError, TransferProgress, TransferCompleted, TransferFailed,
                   ForwardCreated, ForwardError, ForwardClosed, AgentApprovalRequired, AgentCompleted, AgentDenied,
                   AgentFailed, PortDetected, DownloadCompleted, DownloadFailed, McpServerStarted, McpServerStopped,
                   McpServerError, McpToolCalled, McpToolResult>;

  template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, CoreEvent> && std::is_constructible_v<Variant, V &&>)
  CoreEvent(V&& v) : value(std::forward<V>(v)) {}

  std::size_t tag() const noexcept { return value.index(); }

  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&value);
  }

  // The session an event belongs to; nullptr for the server-level MCP events.
  const std::string* session_id() const noexcept;

  Variant value;
};

}  // namespace quorvel::core::events
