#include "util/atomic_file.hpp"

#include "util/random.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace quorvel::core::util {
namespace fs = std::filesystem;
namespace {

Unexpected<std::string> os_error(int err) { return unexpected(std::generic_category().message(err)); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // close() reports deferred write errors (NFS, quota), so its result matters.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Expected<void> fsync_dir(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  if (::fsync(fd.get()) != 0) return os_error(errno);
  return {};
}

}  // namespace

Expected<void> create_private_dir(const fs::path& dir) {
  fs::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // The umask may have taken bits from the owner too.
      if (::chmod(prefix.c_str(), 0700) != 0) return os_error(errno);
      continue;
    }
    const int err = errno;
    if (err != EEXIST) return os_error(err);
    struct stat st{};
    if (::stat(prefix.c_str(), &st) != 0) return os_error(errno);
    if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  }
  return {};
}

Expected<void> write_file_atomic(const fs::path& target, std::string_view contents) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  if (auto r = create_private_dir(dir); !r) return r;

  fs::path tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    tmp = dir / ("." + target.filename().string() + ".tmp-" + uuid_v4().substr(0, 8));
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (raw < 0 && errno != EEXIST) return os_error(errno);
  }
  if (raw < 0) return os_error(EEXIST);
  Fd fd(raw);

  auto fail = [&](int err) {
    if (fd.get() >= 0) fd.close();
    ::unlink(tmp.c_str());
    return os_error(err);
  };
  // open() applied the umask; the mode must be exactly owner read/write.
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
  // Large contents go out in stretches whose writeback starts as each is written, so
  // the fsync below waits for the last stretch rather than for the whole file.
  constexpr size_t kStretch = size_t{8} << 20;
  size_t done = 0;
  size_t started = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd.get(), contents.data() + done, std::min(contents.size() - done, kStretch));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
    if (done - started >= kStretch) {
      (void)::sync_file_range(fd.get(), static_cast<off_t>(started), static_cast<off_t>(done - started),
                              SYNC_FILE_RANGE_WRITE);
      started = done;
    }
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
  return fsync_dir(dir);
}

Expected<fs::path> move_aside_corrupt(const fs::path& file, std::chrono::system_clock::time_point now) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::string base = file.filename().string() + ".corrupt-" + std::to_string(secs);
  for (int n = 0; n < 100; ++n) {
    fs::path aside = file.parent_path() / (n == 0 ? base : base + "-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return os_error(errno);
  }
  return os_error(EEXIST);
}

}  // namespace quorvel::core::util
