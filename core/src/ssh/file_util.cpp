/*
 * Replaces files so that a reader of the target path sees either the old contents or the new, and
 * sets damaged files aside without overwriting earlier copies. A write first creates missing
 * parent directories, then fills and syncs a temporary file beside the target and renames it into
 * place. Failures come back as the system's error text.
 */
#include "ssh/file_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

namespace quorvel::core::ssh {

namespace fs = std::filesystem;

util::Expected<void> create_private_dir(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    // An existing directory is accepted with its mode unchanged.
    if (S_ISDIR(st.st_mode)) return {};
    return util::unexpected(std::strerror(ENOTDIR));
  }
  // Parents come first: "a/b" recurses to "a", whose parent is empty. The inequality stops at "/",
  // which is its own parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto p = create_private_dir(dir.parent_path()); !p) return p;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return util::unexpected(std::strerror(errno));
  ::chmod(dir.c_str(), 0700);  // whatever the umask
  return {};
}

util::Expected<void> write_file_atomic(const fs::path& target, std::string_view contents) {
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  if (auto made = create_private_dir(dir); !made) return made;
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = (dir / ("." + target.filename().string() + ".tmp-" + std::to_string(rd()))).string();
    // O_EXCL makes a name collision fail with EEXIST, so another random name is tried, up to 16
    // times.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return util::unexpected(std::strerror(errno));
  }
  if (fd < 0) return util::unexpected(std::strerror(EEXIST));
  auto fail = [&](int err) -> util::Expected<void> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return util::unexpected(std::strerror(err));
  };
  size_t off = 0;
  while (off < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + off, contents.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // A write may be short; the loop resumes at the new offset.
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  // Doesn't use fail(), which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return util::unexpected(std::strerror(err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return util::unexpected(std::strerror(err));
  }
  // Syncing the directory makes the rename itself durable; errors are ignored because the new file
  // is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

util::Expected<fs::path> move_aside_corrupt(const fs::path& file, std::chrono::system_clock::time_point now) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::string base = file.string() + ".corrupt-" + std::to_string(secs);
  for (int i = 0; i < 1000; ++i) {
    // At second 1700000000 the suffixes run ".corrupt-1700000000", then the same with "-1" up to
    // "-999".
    fs::path candidate = i == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(i));
    // link + unlink never replaces an existing file, unlike rename.
    if (::link(file.c_str(), candidate.c_str()) == 0) {
      ::unlink(file.c_str());
      return candidate;
    }
    if (errno != EEXIST) return util::unexpected(std::strerror(errno));
  }
  return util::unexpected(std::strerror(EEXIST));
}

}  // namespace quorvel::core::ssh
