#include "persistence/store_file.hpp"

#include "util/atomic_file.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quorvel::core::persistence {
namespace {

auto& logger() { return util::log::Logger::get("quorvel_core::persistence"); }

PersistenceError os_error(int err) { return PersistenceError::io(std::generic_category().message(err)); }

}  // namespace

std::string PersistenceError::display() const {
  switch (kind) {
    case Kind::Io: return "IO error: " + message;
    case Kind::Serialization: return "Serialization error: " + message;
    case Kind::Deserialization: return "Deserialization error: " + message;
  }
  return message;
}

Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::unexpected(os_error(errno));
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return util::unexpected(os_error(err));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!util::is_valid_utf8(text)) return util::unexpected(PersistenceError::io("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(text));
}

Result<void> write_store_file(const std::filesystem::path& path, std::string_view text) {
  auto r = util::write_file_atomic(path, text);
  if (!r) return util::unexpected(PersistenceError::io(r.error()));
  return {};
}

Result<std::optional<std::filesystem::path>> set_aside_unreadable(const std::filesystem::path& path) {
  auto moved = util::move_aside_corrupt(path);
  if (!moved) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::filesystem::path>();
    logger().warn("읽지 못한 저장 파일을 옮기지 못함", {{"file", path.string()}, {"error", moved.error()}});
    return util::unexpected(PersistenceError::io(moved.error()));
  }
  logger().warn("읽지 못한 저장 파일을 옆으로 옮김", {{"file", path.string()}, {"moved_to", moved->string()}});
  return std::optional<std::filesystem::path>(*moved);
}

}  // namespace quorvel::core::persistence
