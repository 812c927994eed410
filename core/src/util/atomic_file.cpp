#include "util/atomic_file.hpp"

#include "util/blocking.hpp"
#include "util/file.hpp"
#include "util/random.hpp"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace quorvel::core::util {
namespace fs = std::filesystem;
namespace {

Unexpected<std::string> os_error(int err) { return unexpected(os_error_text(err)); }

Expected<void> fsync_dir(const fs::path& dir) {
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  if (::fsync(fd.get()) != 0) return os_error(errno);
  return {};
}

// Writes all of `contents` at file offset `at`; the error is errno's value. Large
// contents go out in stretches whose writeback starts as each is written, so a following
// fsync waits for the last stretch rather than for the whole file.
Expected<void, int> write_all(int fd, std::string_view contents, off_t at = 0) {
  constexpr size_t kStretch = size_t{8} << 20;
  size_t done = 0;
  size_t started = 0;
  while (done < contents.size()) {
    const ssize_t n = ::pwrite(fd, contents.data() + done, std::min(contents.size() - done, kStretch),
                               at + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno);
    }
    done += static_cast<size_t>(n);
    if (done - started >= kStretch) {
      (void)::sync_file_range(fd, at + static_cast<off_t>(started), static_cast<off_t>(done - started),
                              SYNC_FILE_RANGE_WRITE);
      started = done;
    }
  }
  return {};
}

// Closes a descriptor on the blocking pool.
class DeferredClose final : public BlockingPool::Job {
 public:
  explicit DeferredClose(FileDescriptor fd) : fd_(std::move(fd)) {}
  void run() override { fd_.reset(); }

 private:
  FileDescriptor fd_;
};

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
  return replace_file(target, contents, 0600);
}

Expected<void> replace_file(const fs::path& target, std::string_view contents, std::optional<mode_t> mode,
                            std::optional<gid_t> gid) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  fs::path tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    tmp = dir / ("." + target.filename().string() + ".tmp-" + uuid_v4().substr(0, 8));
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode ? 0600 : 0666);
    if (raw < 0 && errno != EEXIST) return os_error(errno);
  }
  if (raw < 0) return os_error(EEXIST);
  FileDescriptor fd(raw);

  auto fail = [&](int err) {
    if (fd.get() >= 0) fd.close();
    ::unlink(tmp.c_str());
    return os_error(err);
  };
  // The group first: a change of group clears set-id bits, which the mode then restores.
  if (gid && ::fchown(fd.get(), static_cast<uid_t>(-1), *gid) != 0) return fail(errno);
  // open() applied the umask; the mode must be exactly the one asked for.
  if (mode && ::fchmod(fd.get(), *mode) != 0) return fail(errno);
  if (auto w = write_all(fd.get(), contents); !w) return fail(w.error());
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
  return fsync_dir(dir);
}

Expected<void> write_file_in_place(const fs::path& target, std::string_view contents) {
  // Non-blocking: a FIFO put in the file's place must not hang the open.
  FileDescriptor fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return os_error(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  const auto size = static_cast<off_t>(contents.size());
  if (size > st.st_size && ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, size) != 0) {
    const int err = errno;
    // Only a real shortage stops the edit; a file system without reservations writes on.
    if (err == ENOSPC || err == EDQUOT || err == EFBIG) return os_error(err);
  }
  if (auto w = write_all(fd.get(), contents); !w) {
    // Give back the room reserved past the end; the file keeps its length.
    if (::fstat(fd.get(), &st) == 0) (void)::ftruncate(fd.get(), st.st_size);
    return os_error(w.error());
  }
  if (::ftruncate(fd.get(), size) != 0) return os_error(errno);
  if (::fsync(fd.get()) != 0) return os_error(errno);
  if (fd.close() != 0) return os_error(errno);
  return {};
}

StreamedFile::StreamedFile(fs::path target) : target_(std::move(target)) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    error_ = e.code().value() != 0 ? e.code().value() : EAGAIN;
  }
}

StreamedFile::~StreamedFile() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    ::unlink(tmp_.c_str());
  }
}

bool StreamedFile::append(std::string& piece) {
  std::string room;
  {
    std::lock_guard lock(mutex_);
    if (error_ != 0) return false;
    if (!piece.empty()) queue_.push_back(std::move(piece));
    if (!spare_.empty()) {
      room = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  cv_.notify_one();
  piece = std::move(room);
  piece.clear();
  return true;
}

void StreamedFile::run() {
  const fs::path dir = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp_ = dir / ("." + target_.filename().string() + ".tmp-" + uuid_v4().substr(0, 8));
    fd = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  int err = fd < 0 ? (errno != 0 ? errno : EEXIST) : 0;
  if (fd >= 0 && ::fchmod(fd, 0600) != 0) err = errno;
  {
    std::lock_guard lock(mutex_);
    fd_ = fd;
    error_ = err;
  }
  cv_.notify_all();  // a commit may already wait for the open
  if (err != 0) return;
  // Writeback of one stretch is started when it is written and waited for one stretch
  // later: the disk stays busy and dirty memory stays bounded. Every kFlushEvery bytes
  // the data is also flushed to stable storage (a disk with a write cache, as a virtual
  // one, otherwise holds it all for commit's fsync, which then costs a large share of
  // the transfer's time); commit's fsync has only the last part left to do.
  constexpr off_t kStretch = off_t{8} << 20;
  constexpr off_t kFlushEvery = off_t{32} << 20;
  off_t written = 0;
  off_t started = 0;  // start of the stretch not yet handed to writeback
  off_t previous = -1;  // start of the stretch in writeback, or -1
  off_t flushed = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;
    std::string piece = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    lock.unlock();
    auto w = write_all(fd, piece, written);
    if (w) {
      written += static_cast<off_t>(piece.size());
      if (written - started >= kStretch) {
        (void)::sync_file_range(fd, started, written - started, SYNC_FILE_RANGE_WRITE);
        if (previous >= 0) {
          (void)::sync_file_range(fd, previous, started - previous,
                                  SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        }
        previous = started;
        started = written;
      }
      if (written - flushed >= kFlushEvery) {
        if (::fdatasync(fd) != 0) w = unexpected(errno);
        flushed = written;
      }
    }
    lock.lock();
    writing_ = false;
    if (!w) {
      error_ = w.error();
      queue_.clear();
      cv_.notify_all();
      return;
    }
    piece.clear();
    if (spare_.size() < 4) spare_.push_back(std::move(piece));
    cv_.notify_all();
  }
}

Expected<void> StreamedFile::commit() {
  {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return error_ != 0 || (fd_ >= 0 && queue_.empty() && !writing_); });
  }
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (error_ != 0) return os_error(error_);
  const int fd = std::exchange(fd_, -1);
  auto fail = [&](int err) {
    ::unlink(tmp_.c_str());
    return os_error(err);
  };
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  if (::close(fd) != 0) return fail(errno);
  // The file being replaced is held across the rename, so its pages and blocks are freed
  // when the hold is let go on the blocking pool, not inside the rename: for a large file
  // that freeing costs a good share of the download's time. O_PATH neither blocks nor
  // needs read access, whatever the target is.
  FileDescriptor replaced(::open(target_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) return fail(errno);
  auto synced = fsync_dir(target_.has_parent_path() ? target_.parent_path() : fs::path("."));
  if (replaced.is_open()) BlockingPool::instance().submit(std::make_unique<DeferredClose>(std::move(replaced)));
  return synced;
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
