#include "util/path_watch.hpp"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvel::core::util {

namespace {

constexpr std::uint32_t kFileEvents = IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB;  // IN_ATTRIB: its link count
constexpr std::uint32_t kDirEvents = IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;
// Watches are gone or were never seen: whatever happened meanwhile is unknown.
constexpr std::uint32_t kLost = IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT;

bool names_link(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether every change to what `p` holds is made by this machine's kernel, so that a
// watch hears of it: not so on network and user-space file systems, where another host or
// the server renames unseen. ZFS's magic is not in the system's header.
bool on_local_disk(const std::filesystem::path& p) {
  struct statfs fs {};
  if (::statfs(p.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case REISERFS_SUPER_MAGIC:
    case 0x2FC12FC1ul:  // ZFS
      return true;
    default:
      return false;
  }
}

}  // namespace

bool PathWatch::watch(const std::filesystem::path& path) {
  fd_.reset();
  file_wd_ = -1;
  child_.clear();
  if (!usable_) return false;
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return false;
  for (const auto& part : abs) {
    if (part == "..") usable_ = false;
  }
  if (!usable_) return false;
  FileDescriptor fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.is_open()) {
    if (errno == EMFILE || errno == ENOSYS) usable_ = false;
    return false;
  }
  auto add = [&](const std::filesystem::path& p, std::uint32_t mask) {
    if (names_link(p) || !on_local_disk(p)) {
      usable_ = false;
      return -1;
    }
    const int wd = ::inotify_add_watch(fd.get(), p.c_str(), mask | IN_DONT_FOLLOW);
    if (wd < 0 && errno == ENOSPC) usable_ = false;
    return wd;
  };
  const int file_wd = add(abs, kFileEvents);
  if (file_wd < 0) return false;
  std::unordered_map<int, std::string> child;
  for (std::filesystem::path p = abs; p.has_relative_path(); p = p.parent_path()) {
    const int wd = add(p.parent_path(), kDirEvents);
    if (wd < 0) return false;
    child[wd] = p.filename().string();
  }
  fd_ = std::move(fd);
  file_wd_ = file_wd;
  child_ = std::move(child);
  return true;
}

bool PathWatch::changed() {
  if (!fd_.is_open()) return true;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return false;
    if (n <= 0) break;  // failed: nothing is known any longer
    bool seen = false;
    for (const char* p = buf; p < buf + n && !seen;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      auto it = child_.find(ev->wd);
      seen = (ev->mask & kLost) || ev->wd == file_wd_ || it == child_.end() ||
             (ev->mask & (IN_MOVE_SELF | IN_DELETE_SELF)) || (ev->len > 0 && it->second == ev->name);
    }
    if (seen) break;
  }
  // Changed until watched anew: the events left unread no longer say anything.
  fd_.reset();
  return true;
}

}  // namespace quorvel::core::util
