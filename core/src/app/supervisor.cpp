/*
 * Start-up runs in the constructor: each list file is loaded into its store, and the name of one
 * that fails is remembered in `unreadable_files_`. Later changes go through a save or remove
 * method, which edits the store in memory and then calls `persist`, where that remembered name
 * decides whether the old file is moved aside before the new one is written. The session tables
 * and the local shell start-up touch no list file; a session's sender and close signal are set and
 * removed together.
 */
#include "app/supervisor.hpp"

#include "app/builtin_servers.hpp"
#include "mcp/types/server_file.hpp"
#include "persistence/persistence_store.hpp"
#include "session/profile_files.hpp"
#include "util/home.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

namespace quorvel::core::app {
namespace {

auto& logger() { return util::log::Logger::get("quorvel_core::app::supervisor"); }

}  // namespace

std::filesystem::path default_data_dir() {
  return util::home_dir().value_or(std::filesystem::path(".")) / ".quorvel";
}

CoreSupervisor::CoreSupervisor(boost::asio::any_io_executor executor)
    : CoreSupervisor(std::move(executor), Options{}) {}

// `executor` is copied into the registry rather than moved, because the body needs it again for
// the built-in handlers. `options.oauth` is likewise still unmoved until the body builds the OAuth
// manager. A null credential backend selects the store's default constructor.
CoreSupervisor::CoreSupervisor(boost::asio::any_io_executor executor, Options options)
    : data_dir(std::move(options.data_dir)),
      mcp_registry(std::make_shared<util::Locked<mcp::registry::McpRegistry>>(executor,
                                                                            std::move(options.mcp_client))),
      mcp_relay(options.relay_port, options.relay_limits),
      credential_store(options.credential_backend ? credential::CredentialStore(options.credential_backend)
                                                  : credential::CredentialStore()) {
  auto& log = logger();
  if (auto r = session::kProfilesFile.load(data_dir)) {
    // The count is read before the records are moved out on the next line; after the move it would
    // no longer be reliable.
    log.info(fmt::format("프로필 {}개 로드 완료", r->size()));
    profile_store.load_all(std::move(*r));
  } else {
    log.warn(fmt::format("프로필 로드 실패: {}", r.error().display()));
    // Marks the file so that `persist` does not overwrite it with the empty store. The mark is set
    // for every load error, whatever its cause, and lives only in memory.
    unreadable_files_.insert(session::kProfilesFile.name);
  }
  if (auto r = session::kLocalProfilesFile.load(data_dir)) {
    log.info(fmt::format("로컬 프로필 {}개 로드 완료", r->size()));
    local_profile_store.load_all(std::move(*r));
  } else {
    log.debug(fmt::format("로컬 프로필 로드 실패 (신규 설치): {}", r.error().display()));
    unreadable_files_.insert(session::kLocalProfilesFile.name);
  }
  if (auto r = session::kGatewaysFile.load(data_dir)) {
    log.info(fmt::format("게이트웨이 {}개 로드 완료", r->size()));
    gateway_store.load_all(std::move(*r));
  } else {
    log.debug(fmt::format("게이트웨이 로드 실패 (신규 설치): {}", r.error().display()));
    unreadable_files_.insert(session::kGatewaysFile.name);
  }
  // Nothing else holds the registry yet: the lock is free and taken without waiting.
  auto registry = mcp_registry->try_lock();
  if (auto r = mcp::types::kServersFile.load(data_dir)) {
    log.info(fmt::format("MCP 서버 설정 {}개 로드 완료", r->size()));
    (*registry)->load_configs(std::move(*r));
  } else {
    log.debug(fmt::format("MCP 서버 설정 로드 실패 (신규 설치): {}", r.error().display()));
    unreadable_files_.insert(mcp::types::kServersFile.name);
  }
  // The manager has to exist before the handlers, which receive it as an argument. `registry`
  // holds the lock from here to the end of the constructor, so both loops below run under it.
  oauth_manager = std::make_shared<oauth::OAuthManager>(data_dir, std::move(options.oauth));
  for (auto& handler : make_builtin_handlers(executor, oauth_manager)) (*registry)->register_builtin_handler(std::move(handler));
  // A stored configuration with a built-in id stays as stored when it is that built-in server.
  for (auto& config : oauth::OAuthManager::builtin_server_configs()) (*registry)->register_builtin_server(std::move(config));
  policy_engine = std::make_shared<util::Locked<policy::engine::PolicyEngine>>(
      std::vector<policy::types::PolicyRule>{}, policy::types::PolicyDecision::Ask);
  agent_bridge = std::make_shared<util::Locked<bridge::manager::AgentBridgeManager>>();
  audit_logger = std::make_shared<util::Locked<audit::logger::AuditLogger>>(
      audit::logger::AuditLogger::load_from_file(10000, data_dir / "audit.log"));
}

// Shared by the four list files. `failure_text` needs one {} for the error's text; it is known
// only at run time, hence `fmt::runtime`, and a malformed one throws instead of failing to
// compile.
template <class Record>
util::Expected<void> CoreSupervisor::persist(const persistence::ListFile<Record>& file, const char* failure_text,
                                             const std::vector<Record>& records) {
  auto fail = [&](const persistence::PersistenceError& e) {
    std::string text = fmt::format(fmt::runtime(failure_text), e.display());
    logger().warn(text);
    return util::unexpected(std::move(text));
  };
  // A file that could not be loaded still holds the user's records: keep it aside
  // rather than replace it with what the (empty) store holds now.
  if (unreadable_files_.count(file.name)) {
    // When the move fails, nothing is written and the mark stays, so the next save tries the move
    // again.
    if (auto moved = persistence::set_aside_unreadable(data_dir / file.name); !moved) return fail(moved.error());
    // Cleared before the save, since the old file is already out of the way: if the save below
    // fails, a retry must write directly and not set aside a second time.
    unreadable_files_.erase(file.name);
  }
  if (auto r = file.save(data_dir, records); !r) return fail(r.error());
  return {};
}

util::Expected<void> CoreSupervisor::persist_profiles() {
  return persist(session::kProfilesFile, "프로필 디스크 저장 실패: {}", profile_store.records());
}

util::Expected<void> CoreSupervisor::persist_local_profiles() {
  return persist(session::kLocalProfilesFile, "로컬 프로필 디스크 저장 실패: {}", local_profile_store.records());
}

util::Expected<void> CoreSupervisor::persist_gateways() {
  return persist(session::kGatewaysFile, "게이트웨이 디스크 저장 실패: {}", gateway_store.records());
}

util::Expected<void> CoreSupervisor::persist_mcp_configs(const std::vector<mcp::types::McpServerConfig>& configs) {
  // The caller supplies the list, so no registry lock is taken here.
  return persist(mcp::types::kServersFile, "MCP 서버 설정 디스크 저장 실패: {}", configs);
}

util::Expected<void> CoreSupervisor::save_profile(session::SessionProfile profile) {
  profile_store.insert(std::move(profile));
  return persist_profiles();
}

util::Expected<void> CoreSupervisor::remove_profile(std::string_view id) {
  // Whether the id was present is not looked at: the file is rewritten either way.
  profile_store.remove(id);
  return persist_profiles();
}

util::Expected<void> CoreSupervisor::save_local_profile(session::LocalProfile profile) {
  local_profile_store.insert(std::move(profile));
  return persist_local_profiles();
}

util::Expected<void> CoreSupervisor::remove_local_profile(std::string_view id) {
  local_profile_store.remove(id);
  return persist_local_profiles();
}

util::Expected<void> CoreSupervisor::save_gateway(session::GatewayProfile gateway) {
  gateway_store.insert(std::move(gateway));
  return persist_gateways();
}

util::Expected<void> CoreSupervisor::remove_gateway(std::string_view id) {
  gateway_store.remove(id);
  return persist_gateways();
}

portforward::PortDetector& CoreSupervisor::get_port_detector(std::string_view session_id) {
  // `try_emplace` builds a detector only for an unknown id and otherwise returns the one in place.
  // The reference survives later insertions, because a rehash of an `unordered_map` does not move
  // its elements; erasing the entry would end it.
  return port_detectors.try_emplace(std::string(session_id)).first->second;
}

std::optional<session::CommandSender> CoreSupervisor::get_session_sender(std::string_view session_id) const {
  // The map is keyed by `std::string` without transparent lookup, so the view is copied into a
  // temporary key.
  auto it = session_senders.find(std::string(session_id));
  if (it == session_senders.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<portforward::StopSignal> CoreSupervisor::get_session_closer(std::string_view session_id) const {
  auto it = session_closers.find(std::string(session_id));
  return it == session_closers.end() ? nullptr : it->second;
}

void CoreSupervisor::register_session_sender(std::string session_id, session::CommandSender sender,
                                             std::shared_ptr<portforward::StopSignal> closer) {
  // The closer is handled first because `session_id` is moved away by the last statement.
  if (closer) {
    session_closers.insert_or_assign(session_id, std::move(closer));
  } else {
    // Without this erase, registering an id again with no closer would leave the new sender paired
    // with the previous actor's close signal.
    session_closers.erase(session_id);
  }
  session_senders.insert_or_assign(std::move(session_id), std::move(sender));
}

void CoreSupervisor::remove_session_sender(std::string_view session_id) {
  session_senders.erase(std::string(session_id));
  session_closers.erase(std::string(session_id));
}

std::string CoreSupervisor::generate_session_token() { return util::generate_session_token(); }

std::pair<std::string, std::string> CoreSupervisor::local_system_info() {
  auto first_set = [](std::initializer_list<const char*> names, const char* fallback) {
    for (const char* n : names) {
      const char* v = std::getenv(n);
      // A value that is not valid UTF-8 is passed over like an unset one. With COMPUTERNAME
      // invalid and HOSTNAME "box" the result is "box"; with HOSTNAME empty it is "", not
      // "localhost".
      if (v && util::is_valid_utf8(v)) return std::string(v);
    }
    return std::string(fallback);
  };
  return {first_set({"COMPUTERNAME", "HOSTNAME"}, "localhost"), first_set({"USER", "USERNAME"}, "local")};
}

// A bad shell and a bad working directory are treated differently: the first is an error, the
// second silently falls back to home. An empty string counts as not given for both.
util::Expected<session::LocalPtyTransport> CoreSupervisor::spawn_local_pty(
    boost::asio::any_io_executor ex, uint16_t cols, uint16_t rows, std::optional<std::string> shell,
    std::optional<std::string> working_dir, std::map<std::string, std::string> env_overrides,
    session::LocalPtyOptions options) {
  std::string shell_path;
  if (shell && !shell->empty()) {
    std::error_code ec;
    // The `error_code` overload keeps a failed lookup from throwing. A link whose target is gone
    // counts as missing, and any other lookup error gives the same message.
    const auto st = std::filesystem::status(*shell, ec);  // follows links
    if (ec || !std::filesystem::exists(st)) return util::unexpected(fmt::format("지정한 셸을 찾을 수 없습니다: {}", *shell));
    shell_path = *shell;
  } else {
    shell_path = session::detect_default_shell();
  }
  std::string cwd;
  std::error_code ec;
  // `exists` returns false on an error too, so a directory that cannot be examined also takes the
  // fallback.
  if (working_dir && !working_dir->empty() && std::filesystem::exists(*working_dir, ec)) {
    cwd = *working_dir;
  } else {
    cwd = util::home_dir().value_or(std::filesystem::path(".")).string();
  }
  auto config = session::LocalShellConfig::from_detection(std::move(shell_path), std::move(cwd), cols, rows);
  // Applied after detection so that an override replaces a variable of the same name already in
  // the configuration; other variables stay as they were.
  for (auto& [k, v] : env_overrides) config.env[k] = std::move(v);
  return session::LocalPtyTransport::spawn(std::move(ex), std::move(config), options);
}

}  // namespace quorvel::core::app
