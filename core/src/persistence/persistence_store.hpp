#pragma once
// The JSON files of the saved records: profiles.json, local-profiles.json,
// gateways.json and mcp-servers.json in the data directory, window-layout.json in
// the application-data directory. Stateless functions, each given its directory.
//
// Load: a file whose metadata cannot be read gives the empty list (none for the
// layout); a read failure or non-UTF-8 text is Io; text that is not the expected
// JSON is Deserialization, with the reader's message. The file is not touched.
// Save: pretty JSON (two-space indent, no final newline, "[]" when empty), written
// atomically and owner-only (store_file.hpp).
#include "mcp/types/server.hpp"
#include "persistence/store_file.hpp"
#include "persistence/window_layout.hpp"
#include "session/profiles.hpp"

#include <filesystem>
#include <optional>
#include <vector>

namespace quorvel::core::persistence {

inline constexpr const char* kProfilesFile = "profiles.json";
inline constexpr const char* kLocalProfilesFile = "local-profiles.json";
inline constexpr const char* kGatewaysFile = "gateways.json";
inline constexpr const char* kMcpServersFile = "mcp-servers.json";
inline constexpr const char* kWindowLayoutFile = "window-layout.json";

struct PersistenceStore {
  using Dir = std::filesystem::path;

  static Result<std::vector<session::SessionProfile>> load_profiles(const Dir& dir);
  static Result<void> save_profiles(const Dir& dir, const std::vector<session::SessionProfile>& records);
  static Result<std::vector<session::LocalProfile>> load_local_profiles(const Dir& dir);
  static Result<void> save_local_profiles(const Dir& dir, const std::vector<session::LocalProfile>& records);
  static Result<std::vector<session::GatewayProfile>> load_gateways(const Dir& dir);
  static Result<void> save_gateways(const Dir& dir, const std::vector<session::GatewayProfile>& records);
  static Result<std::vector<mcp::types::McpServerConfig>> load_mcp_servers(const Dir& dir);
  static Result<void> save_mcp_servers(const Dir& dir, const std::vector<mcp::types::McpServerConfig>& records);
  static Result<std::optional<WindowLayout>> load_window_layout(const Dir& dir);
  static Result<void> save_window_layout(const Dir& dir, const WindowLayout& layout);
};

}  // namespace quorvel::core::persistence
