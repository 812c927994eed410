#pragma once
// Records of the remote file operations: one directory entry and one file read.
// Plain value types.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::core::ssh {

struct RemoteEntry {
  std::string name;
  bool is_dir = false;
  bool is_symlink = false;
  std::uint64_t size = 0;
  std::string permissions;
  std::string owner;
  std::string group;
  std::string modified;
  std::optional<std::string> symlink_target;
  friend bool operator==(const RemoteEntry&, const RemoteEntry&) = default;
};

struct FileContent {
  std::vector<std::uint8_t> data;
  std::uint64_t size = 0;
  std::string mime_type;
  bool is_text = false;
  friend bool operator==(const FileContent&, const FileContent&) = default;
};

}  // namespace quorvel::core::ssh
