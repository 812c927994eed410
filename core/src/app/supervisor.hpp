#pragma once
// The composition root of the back end: built once at start-up, it owns the stores,
// registries and tables of the core for the life of the process. Not thread-safe:
// the command layer keeps it behind one asynchronous mutex and holds that for the
// whole of its work on the supervisor.
#include "audit/logger.hpp"
#include "bridge/manager.hpp"
#include "credential/credential_store.hpp"
#include "events/event_bus.hpp"
#include "mcp/registry/registry.hpp"
#include "mcp/relay/relay.hpp"
#include "mcp/types/server.hpp"
#include "oauth/manager.hpp"
#include "persistence/persistence_store.hpp"
#include "policy/engine.hpp"
#include "portforward/port_detector.hpp"
#include "portforward/port_forward.hpp"
#include "session/local_pty.hpp"
#include "session/profiles.hpp"
#include "session/session_actor.hpp"
#include "session/session_manager.hpp"
#include "transfer/transfer_manager.hpp"
#include "util/expected.hpp"
#include "util/locked.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvel::core::app {

// The user's home directory joined with ".quorvel"; "./.quorvel" relative to the
// current directory when no home directory is known. Not created here.
std::filesystem::path default_data_dir();

class CoreSupervisor {
 public:
  struct Options {
    std::filesystem::path data_dir = default_data_dir();
    // The keychain; the Secret Service when unset.
    std::shared_ptr<credential::CredentialBackend> credential_backend;
    // Time limits of the MCP clients the registry starts (request limit, stdio grace).
    mcp::client::ClientOptions mcp_client;
    // The relay's port (0: a free one) and its time limits.
    std::uint16_t relay_port = mcp::relay::McpRelay::kDefaultPort;
    mcp::relay::RelayLimits relay_limits;
    // Google's endpoints, the sign-in page's opener and limits (tests: a loopback fake).
    oauth::OAuthOptions oauth;
  };

  // Loads the stores from the data directory, fills the MCP registry (the stored
  // configurations, then the built-in handlers and the nine built-in configurations,
  // a stored one winning over the default of the same id) and builds the OAuth
  // manager; never fails (an unreadable file leaves its store empty after a log line).
  // Starts nothing: `executor` is where the MCP servers' I/O will run once started.
  explicit CoreSupervisor(boost::asio::any_io_executor executor);
  CoreSupervisor(boost::asio::any_io_executor executor, Options options);

  session::SessionManager session_manager;
  events::EventBus event_bus;
  session::ProfileStore profile_store;
  session::LocalProfileStore local_profile_store;
  session::GatewayStore gateway_store;
  std::filesystem::path data_dir;
  // Shared with the relay; lock it only to find a client (calls run without it).
  std::shared_ptr<util::Locked<mcp::registry::McpRegistry>> mcp_registry;
  // No lock: the manager has no mutable state (see oauth/manager.hpp).
  std::shared_ptr<oauth::OAuthManager> oauth_manager;
  // The relay's governance, each behind its own mutex and shared with the relay: no
  // rules and the default decision "ask"; no agent requests; the newest 10000 entries
  // of audit.log.
  std::shared_ptr<util::Locked<policy::engine::PolicyEngine>> policy_engine;
  std::shared_ptr<util::Locked<bridge::manager::AgentBridgeManager>> agent_bridge;
  std::shared_ptr<util::Locked<audit::logger::AuditLogger>> audit_logger;
  // Stopped until mcp_start_relay; reached only under the supervisor's mutex.
  mcp::relay::McpRelay mcp_relay;
  credential::CredentialStore credential_store;
  // Every forward record of the process (closed ones stay).
  portforward::PortForwardManager port_forward_manager;
  // One detector per session id, created on first use and kept after the session ends.
  std::unordered_map<std::string, portforward::PortDetector> port_detectors;
  transfer::TransferManager transfer_manager;
  // Session id -> the sending end of that session actor's command queue.
  std::unordered_map<std::string, session::CommandSender> session_senders;
  // Session id -> the actor's close signal (set and removed with the sender).
  std::unordered_map<std::string, std::shared_ptr<portforward::StopSignal>> session_closers;

  // Write-through: the change is made in memory, then the whole store is written.
  // A failed write keeps the change in memory, logs a WARN and returns its text
  // (e.g. "프로필 디스크 저장 실패: IO error: Permission denied").
  util::Expected<void> save_profile(session::SessionProfile profile);
  util::Expected<void> remove_profile(std::string_view id);
  util::Expected<void> save_local_profile(session::LocalProfile profile);
  util::Expected<void> remove_local_profile(std::string_view id);
  util::Expected<void> save_gateway(session::GatewayProfile gateway);
  util::Expected<void> remove_gateway(std::string_view id);
  util::Expected<void> persist_profiles();
  util::Expected<void> persist_local_profiles();
  util::Expected<void> persist_gateways();
  // Writes the registry's current list to mcp-servers.json; a failure is logged
  // (WARN "MCP 서버 설정 디스크 저장 실패: {}") and its text returned.
  util::Expected<void> persist_mcp_configs(const std::vector<mcp::types::McpServerConfig>& configs);

  portforward::PortDetector& get_port_detector(std::string_view session_id);
  // A copy of the session's command sender, or none.
  std::optional<session::CommandSender> get_session_sender(std::string_view session_id) const;
  // The actor's close signal, or null.
  std::shared_ptr<portforward::StopSignal> get_session_closer(std::string_view session_id) const;
  // Replaces (and drops) a sender and close signal already stored under the id.
  void register_session_sender(std::string session_id, session::CommandSender sender,
                               std::shared_ptr<portforward::StopSignal> closer = nullptr);
  // An unknown id has no effect.
  void remove_session_sender(std::string_view session_id);

  // 43 characters from A-Z, a-z, 0-9 (libsodium); needs no supervisor.
  static std::string generate_session_token();
  // (host name, user name): COMPUTERNAME else HOSTNAME else "localhost"; USER else
  // USERNAME else "local". A variable set to the empty text counts as set.
  static std::pair<std::string, std::string> local_system_info();
  // A shell in a PTY: the given shell (it must exist: "지정한 셸을 찾을 수 없습니다: {}")
  // or the detected one, the given working directory when it exists (else home, else
  // "."), and the overrides added to its environment last.
  static util::Expected<session::LocalPtyTransport> spawn_local_pty(
      boost::asio::any_io_executor ex, uint16_t cols, uint16_t rows, std::optional<std::string> shell,
      std::optional<std::string> working_dir, std::map<std::string, std::string> env_overrides,
      session::LocalPtyOptions options = {});

 private:
  template <class Record>
  util::Expected<void> persist(const persistence::ListFile<Record>& file, const char* failure_text,
                               const std::vector<Record>& records);

  // Files that failed to load at start-up: set aside before their first save.
  std::set<std::string> unreadable_files_;
};

}  // namespace quorvel::core::app
