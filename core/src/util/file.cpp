/*
 * Reads a whole file into a string under a size limit, and holds the descriptor closing and errno
 * texts that go with it. The type check uses fstat on the descriptor already open, so it concerns
 * the same file as the reads that follow. A failed read comes back as a ReadFailure, which
 * display() turns into text.
 */
#include "util/file.hpp"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::core::util {

std::string os_error_text(int err) { return std::generic_category().message(err); }

std::string os_call_error(std::string_view call, int err) {
  std::string text(call);
  text += ": ";
  text += os_error_text(err);
  return text;
}

int FileDescriptor::close() {
  const int rc = fd_ >= 0 ? ::close(fd_) : 0;
  // Forgotten even when ::close fails: Linux has released the number by then, and a second close
  // could hit a descriptor opened since by another thread.
  fd_ = -1;
  return rc;
}

void FileDescriptor::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string ReadFailure::display() const {
  switch (kind) {
    case Kind::missing:
    case Kind::failed:
      return os_error_text(err);
    case Kind::directory:
      return os_error_text(EISDIR);
    case Kind::not_regular:
      return "not a regular file";
    case Kind::too_large:
      break;
  }
  return "file too large";
}

namespace {

void wipe(std::string& s) {
  // Covers the capacity, not just the size, and uses sodium_memzero because a plain memset before
  // the release could be optimized away.
  if (s.capacity() > 0) sodium_memzero(s.data(), s.capacity());
  std::string().swap(s);
}

// Grows `buf` to `size` bytes through a fresh buffer, wiping the old one.
void grow(std::string& buf, std::size_t used, std::size_t size) {
  std::string bigger(size, '\0');
  std::memcpy(bigger.data(), buf.data(), used);
  wipe(buf);
  buf = std::move(bigger);
}

}  // namespace

Expected<std::string, ReadFailure> read_file(const std::filesystem::path& path, const ReadLimits& limits) {
  using Kind = ReadFailure::Kind;
  // O_NOCTTY keeps a terminal found at this path from becoming the process's controlling terminal.
  const int flags = O_RDONLY | O_CLOEXEC | (limits.regular_only ? O_NONBLOCK | O_NOCTTY : 0);
  FileDescriptor fd(::open(path.c_str(), flags));
  if (!fd.is_open()) {
    const int err = errno;
    return unexpected(ReadFailure{err == ENOENT ? Kind::missing : Kind::failed, err});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(ReadFailure{Kind::failed, errno});
  if (limits.regular_only && S_ISDIR(st.st_mode)) return unexpected(ReadFailure{Kind::directory, EISDIR});
  if (limits.regular_only && !S_ISREG(st.st_mode)) return unexpected(ReadFailure{Kind::not_regular});

  // One byte past the limit shows a file that is too long, even one that grew since fstat.
  const std::size_t cap = limits.max_bytes == std::numeric_limits<std::size_t>::max() ? limits.max_bytes
                                                                                      : limits.max_bytes + 1;
  const auto known = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  // The spare byte lets end of file show without growing: a 100-byte file gets 101 bytes, and
  // after 100 are read the next read has room to return 0. Where the size is unknown or reported
  // as 0, the buffer starts at 1 byte and grows next to 4098, if the cap allows.
  std::string buf(static_cast<std::size_t>(std::min<std::uint64_t>(cap, known + 1)), '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == buf.size()) {
      if (got >= cap) break;
      grow(buf, got, std::min<std::size_t>(cap, got * 2 + 4096));
    }
    const ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before wipe(), whose calls may change errno.
      const int err = errno;
      wipe(buf);
      return unexpected(ReadFailure{Kind::failed, err});
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // With max_bytes 10 the cap is 11: a longer file fills 11 bytes, the loop stops, and 11 > 10
  // refuses it, while a file of exactly 10 bytes passes.
  if (got > limits.max_bytes) {
    wipe(buf);
    return unexpected(ReadFailure{Kind::too_large, 0, got});
  }
  buf.resize(got);
  return buf;
}

}  // namespace quorvel::core::util
