#pragma once
// Whether a path may have stopped naming the file it named: an inotify watch on the file
// and on every directory above it, asked with one read of a non-blocking descriptor.
// The kernel queues the event before the rename or unlink returns, so a change made
// before changed() is asked is always seen. Cheaper than a lookup of the whole path per
// question, which is what the audit log asks before every record.
//
//   PathWatch w;
//   w.watch(path);             // after the file is open, before its identity is checked
//   if (w.changed()) { ... }  // look at the path again, then watch() anew
//
// Not synchronised: one owner.
#include "util/file.hpp"

#include <filesystem>
#include <string>
#include <unordered_map>

namespace quorvel::core::util {

class PathWatch {
 public:
  // Watches `path` (an existing file) and the directories above it, in place of what was
  // watched before. False, and nothing watched, when the watches cannot be set; for good
  // (usable() false) when a symbolic link or ".." is on the way, as the directories a link
  // leads through could change unseen, when a part of the way is on a file system that
  // another host or a user-space server can change unseen (network, FUSE), or when the
  // system has no watches to give.
  bool watch(const std::filesystem::path& path);
  // Whether the file or a directory on the way may have been renamed, removed or
  // replaced since watch(); true when nothing is watched. Only a change of the names on
  // the way counts: other entries of the same directories are passed over.
  bool changed();
  bool usable() const { return usable_; }

 private:
  FileDescriptor fd_;
  int file_wd_ = -1;
  std::unordered_map<int, std::string> child_;  // each directory's watch: the name on the way under it
  bool usable_ = true;
};

}  // namespace quorvel::core::util
