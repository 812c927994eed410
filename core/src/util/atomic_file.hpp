#pragma once
// Owner-only files that are replaced atomically: a reader sees the old content or
// the new one, never a torn file, and a failed write leaves the old file as it was.
// Errors are the operating system's error text ("Permission denied", "No space
// left on device", ...). Thread-safe as far as the file system is: two writers of
// one target must be serialised by the caller (the later rename wins).
#include "util/expected.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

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

// The same without creating directories: the temporary file takes `mode` (exactly,
// whatever the umask; none: 0666 less the umask, as for any new file) and, when given,
// the group `gid` before it is renamed over `target`. The caller must be allowed to give
// the file that group.
Expected<void> replace_file(const std::filesystem::path& target, std::string_view contents,
                            std::optional<mode_t> mode, std::optional<gid_t> gid = std::nullopt);

// Overwrites an existing regular file through its own inode, so hard links, owner and
// mode stay as they are: growth is reserved first (a full disk fails before a byte
// changes where the file system can reserve), then the contents are written from the
// start, the file is cut to their length and fsynced. A write that fails midway leaves
// the new bytes written so far followed by the old file's remaining bytes, never a
// file cut short.
Expected<void> write_file_in_place(const std::filesystem::path& target, std::string_view contents);

// A file that arrives piece by piece (a download), written on a thread of its own as the
// pieces come and put in place only by commit(): the pieces go to a temporary file beside
// the target (mode 0600) whose writeback starts as they are written, so the final fsync
// waits for the last stretch only instead of the whole file. The directory must exist
// (none is created). Without a commit, or after a failure, the temporary file is removed
// and the target is untouched. append() and failed() may be called from one thread while
// the writer runs; commit() once, at the end.
class StreamedFile {
 public:
  explicit StreamedFile(std::filesystem::path target);
  ~StreamedFile();
  StreamedFile(const StreamedFile&) = delete;
  StreamedFile& operator=(const StreamedFile&) = delete;

  // Takes the piece's bytes for writing and leaves `piece` empty, holding the room of a
  // piece already written where there is one (so the caller's buffers are reused rather
  // than faulted in afresh). Never blocks on the disk. False once writing failed.
  bool append(std::string& piece);
  // Waits for the queued pieces, fsyncs, renames over the target and fsyncs the
  // directory. Blocking. The first write error, if any, in its OS text.
  Expected<void> commit();

 private:
  void run();

  std::filesystem::path target_;
  std::filesystem::path tmp_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;
  bool closing_ = false;
  bool writing_ = false;
  int error_ = 0;  // errno of the first failure
  int fd_ = -1;
  std::thread thread_;
};

// Renames a file that failed to load to "<name>.corrupt-<unix seconds>" in the same
// directory (never replacing an existing file: a clash adds "-1", "-2", ...), so the
// next save cannot overwrite it. Returns the new path.
Expected<std::filesystem::path> move_aside_corrupt(
    const std::filesystem::path& file,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace quorvel::core::util
