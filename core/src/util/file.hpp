#pragma once
// Files and descriptors: the one owner of an open descriptor, the one way a whole file
// is read, and the text of an operating-system error.
//
//   auto text = read_file(path, {.max_bytes = 1 << 20, .regular_only = true});
//   if (!text) return unexpected(text.error().display());
//
// Thread-safe as far as the file system is.
#include "util/expected.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

namespace quorvel::core::util {

// The system's message for an errno value ("No such file or directory").
std::string os_error_text(int err);
// The same after the name of the call that failed ("pipe: Too many open files"), so
// failures of different calls do not read alike.
std::string os_call_error(std::string_view call, int err);

// Owns one open descriptor and closes it once.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(o.release()) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // close() reports deferred write errors (NFS, quota), so its result matters to writers.
  int close();
  void reset();

 private:
  int fd_ = -1;
};

struct ReadLimits {
  // A file longer than this is refused (the read stops one byte past it).
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  // Refuse what is not a regular file. The open does not block, so a FIFO put in the
  // file's place does not hold the caller until some writer turns up.
  bool regular_only = false;
};

struct ReadFailure {
  enum class Kind { missing, failed, directory, not_regular, too_large };
  Kind kind = Kind::failed;
  int err = 0;              // errno for missing and failed
  std::uint64_t bytes = 0;  // too_large: how many bytes were seen (at least max_bytes + 1)

  // The system's message for missing, failed and directory; a short English text else.
  std::string display() const;
};

// The whole content of `path`. Buffers are wiped when they are given up, so a secret
// read this way leaves no copy behind on a failure.
Expected<std::string, ReadFailure> read_file(const std::filesystem::path& path, const ReadLimits& limits = {});

}  // namespace quorvel::core::util
