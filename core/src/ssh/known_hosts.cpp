#include "ssh/known_hosts.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "util/atomic_file.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace quorvel::core::ssh {

namespace fs = std::filesystem;

namespace {

util::log::Logger& known_hosts_logger() { return util::log::Logger::get("quorvel_core::ssh::known_hosts"); }

// An environment variable that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !util::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

enum class ReadOutcome { Missing, Ok, Unreadable };

ReadOutcome read_known_hosts(const fs::path& path, std::string& out, std::string& error) {
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  if (ec) return ReadOutcome::Missing;
  // Never blocks on a FIFO in the file's place; what is not a small regular file is
  // unreadable, and so set aside before the next save.
  auto text = util::read_file(path, {.max_bytes = 16u << 20, .regular_only = true});
  if (!text) {
    error = text.error().display();
    return text.error().kind == util::ReadFailure::Kind::missing ? ReadOutcome::Missing : ReadOutcome::Unreadable;
  }
  out = std::move(*text);
  return ReadOutcome::Ok;
}

class FileLock {
 public:
  explicit FileLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (!fd_.is_open()) {
      error_ = util::os_error_text(errno);
      return;
    }
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = util::os_error_text(errno);
        fd_.reset();
        return;
      }
    }
  }
  bool ok() const { return fd_.is_open(); }
  const std::string& error() const { return error_; }

 private:
  util::FileDescriptor fd_;  // closing it releases the lock
  std::string error_;
};

}  // namespace

fs::path KnownHostsStore::default_path() {
  auto home = env_text("USERPROFILE");
  if (!home) home = env_text("HOME");
  return (home ? fs::path(*home) : fs::path(".")) / ".quorvel" / "known_hosts.json";
}

KnownHostsStore KnownHostsStore::load_default() { return load_from(default_path()); }

KnownHostsStore KnownHostsStore::load_from(fs::path path) {
  std::string text, error;
  KnownHostsData data;
  if (read_known_hosts(path, text, error) == ReadOutcome::Ok) {
    if (auto parsed = parse(text)) data = std::move(*parsed);
  }
  return KnownHostsStore(std::move(path), std::move(data));
}

util::Expected<void> KnownHostsStore::save() {
  const fs::path dir = path_.parent_path().empty() ? fs::path(".") : path_.parent_path();
  if (auto made = util::create_private_dir(dir); !made) return made;
  FileLock lock(fs::path(path_.string() + ".lock"));
  if (!lock.ok()) return util::unexpected(lock.error());

  // Under the lock: what other connections wrote since this store was loaded stays.
  KnownHostsData merged;
  std::string text, error;
  switch (read_known_hosts(path_, text, error)) {
    case ReadOutcome::Missing: break;
    case ReadOutcome::Ok:
      if (auto parsed = parse(text)) {
        merged = std::move(*parsed);
        break;
      } else {
        error = parsed.error();
      }
      [[fallthrough]];
    case ReadOutcome::Unreadable: {
      auto moved = util::move_aside_corrupt(path_);
      if (!moved) return util::unexpected(moved.error());
      known_hosts_logger().warn("읽을 수 없는 known_hosts.json을 옮겨 둠",
                    {{"path", path_.string()}, {"moved_to", moved->string()}, {"error", error}});
      break;
    }
  }
  for (const auto& e : added_) {
    std::erase_if(merged.hosts, [&](const KnownHostEntry& m) { return m.host == e.host && m.port == e.port; });
    merged.hosts.push_back(e);
  }
  if (auto w = util::write_file_atomic(path_, serialize(merged)); !w) return w;
  data_ = std::move(merged);
  added_.clear();
  return {};
}

}  // namespace quorvel::core::ssh
