#include "persistence/persistence_store.hpp"

#include "session/profiles_json.hpp"
#include "util/json_record.hpp"

namespace quorvel::core::persistence {
namespace {

// A list file: absent means the empty list.
template <class T>
Result<std::vector<T>> load_list(const std::filesystem::path& path) {
  auto text = read_store_file(path);
  if (!text) return util::unexpected(text.error());
  if (!text->has_value()) return std::vector<T>();
  auto parsed = util::json::read<std::vector<T>>(**text);
  if (!parsed) return util::unexpected(PersistenceError::deserialization(parsed.error()));
  return std::move(*parsed);
}

template <class T>
Result<void> save(const std::filesystem::path& path, const T& value) {
  return write_store_file(path, util::json::write_pretty(value));
}

}  // namespace

Result<std::vector<session::SessionProfile>> PersistenceStore::load_profiles(const Dir& dir) {
  return load_list<session::SessionProfile>(dir / kProfilesFile);
}
Result<void> PersistenceStore::save_profiles(const Dir& dir, const std::vector<session::SessionProfile>& records) {
  return save(dir / kProfilesFile, records);
}
Result<std::vector<session::LocalProfile>> PersistenceStore::load_local_profiles(const Dir& dir) {
  return load_list<session::LocalProfile>(dir / kLocalProfilesFile);
}
Result<void> PersistenceStore::save_local_profiles(const Dir& dir, const std::vector<session::LocalProfile>& records) {
  return save(dir / kLocalProfilesFile, records);
}
Result<std::vector<session::GatewayProfile>> PersistenceStore::load_gateways(const Dir& dir) {
  return load_list<session::GatewayProfile>(dir / kGatewaysFile);
}
Result<void> PersistenceStore::save_gateways(const Dir& dir, const std::vector<session::GatewayProfile>& records) {
  return save(dir / kGatewaysFile, records);
}
Result<std::vector<mcp::types::McpServerConfig>> PersistenceStore::load_mcp_servers(const Dir& dir) {
  return load_list<mcp::types::McpServerConfig>(dir / kMcpServersFile);
}
Result<void> PersistenceStore::save_mcp_servers(const Dir& dir,
                                                const std::vector<mcp::types::McpServerConfig>& records) {
  return write_store_file(dir / kMcpServersFile, mcp::types::write_server_configs(records));
}
Result<std::optional<WindowLayout>> PersistenceStore::load_window_layout(const Dir& dir) {
  auto text = read_store_file(dir / kWindowLayoutFile);
  if (!text) return util::unexpected(text.error());
  if (!text->has_value()) return std::optional<WindowLayout>();
  auto parsed = util::json::read<WindowLayout>(**text);
  if (!parsed) return util::unexpected(PersistenceError::deserialization(parsed.error()));
  return std::optional<WindowLayout>(std::move(*parsed));
}
Result<void> PersistenceStore::save_window_layout(const Dir& dir, const WindowLayout& layout) {
  const auto path = dir / kWindowLayoutFile;
  // A saved layout that no longer reads is kept aside, not overwritten.
  if (std::error_code ec; std::filesystem::is_regular_file(path, ec) && !load_window_layout(dir)) {
    if (auto moved = set_aside_unreadable(path); !moved) return util::unexpected(moved.error());
  }
  return save(path, layout);
}

}  // namespace quorvel::core::persistence
