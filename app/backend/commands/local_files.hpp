#pragma once
// The local road of the file commands: a local session's files are this machine's.
// Blocking: call from the blocking pool. Errors are the commands' message texts.
#include "ssh/remote_file_types.hpp"
#include "util/expected.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::app::commands {

struct ListDirectoryResult {
  std::string resolved_path;
  std::vector<core::ssh::RemoteEntry> entries;
};

// "~" and "~/…" against the home directory ("~" alone: "/" without one); anything else
// unchanged.
std::string resolve_local_path(std::string_view path);
// Lossy UTF-8, the "\\?\" prefix dropped, backslashes as "/".
std::string normalize_display_path(std::string_view path_bytes);
// "YYYY-MM-DD HH:MM" (UTC) for the last 180 days, else "YYYY-MM-DD".
std::string format_mtime(std::chrono::system_clock::time_point mtime,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// MIME type and text flag from the extension, else from a look at the first 4096 bytes.
std::pair<std::string, bool> local_file_type(const std::filesystem::path& path, std::span<const std::uint8_t> head);

core::util::Expected<ListDirectoryResult> list_local_directory(const std::string& path);
// Regular files only; reads at most max_size + 1 bytes, so a file that grows while it
// is read is still refused.
core::util::Expected<core::ssh::FileContent> read_local_file(const std::string& path, std::uint64_t max_size);
// Writes the file whole and synced. The only name of the user's own file in a directory
// the user can write is replaced atomically (a temporary file with the old mode and
// group renamed over it: a failed write leaves the old content whole); any other file is
// overwritten in place, so its hard links, owner and mode stay.
core::util::Expected<void> write_local_file(const std::string& path, std::span<const std::uint8_t> content);

}  // namespace quorvel::app::commands
