#pragma once
// Owner-only files that are replaced atomically: a reader sees the old content or
// the new one, never a torn file, and a failed write leaves the old file as it was.
// Errors are the operating system's error text ("Permission denied", "No space
// left on device", ...). Thread-safe as far as the file system is: two writers of
// one target must be serialised by the caller (the later rename wins).
#include "util/expected.hpp"

#include <chrono>
#include <filesystem>
#include <string_view>

namespace quorvel::core::util {

// Creates `dir` and any missing parents, each new one with mode 0700 (whatever the
// umask). Directories that already exist are left as they are.
Expected<void> create_private_dir(const std::filesystem::path& dir);

// Writes `contents` to a new temporary file (mode 0600 from creation) in the target's
// directory, fsyncs it, renames it over `target` and fsyncs the directory. The
// directory is created first as by create_private_dir. On failure the temporary file
// is removed and `target` is untouched (unless only the final directory fsync failed,
// in which case the new content is in place but may not be on disk yet).
Expected<void> write_file_atomic(const std::filesystem::path& target, std::string_view contents);

// Renames a file that failed to load to "<name>.corrupt-<unix seconds>" in the same
// directory (never replacing an existing file: a clash adds "-1", "-2", ...), so the
// next save cannot overwrite it. Returns the new path.
Expected<std::filesystem::path> move_aside_corrupt(
    const std::filesystem::path& file,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace quorvel::core::util
