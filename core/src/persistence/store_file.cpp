/*
 * Wraps the file helpers of util in this area's error type and settles which failures count as no
 * file at all. Reading passes size and file type limits to the helper, then checks the text, so
 * callers parse only valid UTF-8. After a failed load, a caller moves the old file away first and
 * writes second, since the write replaces whatever stands at the path.
 */
#include "persistence/store_file.hpp"

#include "util/atomic_file.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quorvel::core::persistence {
namespace {

auto& logger() { return util::log::Logger::get("quorvel_core::persistence"); }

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
  auto read = util::read_file(path, {.max_bytes = kMaxStoreFileBytes, .regular_only = true});
  if (!read) {
    const auto& failure = read.error();
    // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist and the
    // result is none, not an error.
    if (failure.kind == util::ReadFailure::Kind::missing || failure.err == ENOTDIR) return std::optional<std::string>();
    if (failure.kind == util::ReadFailure::Kind::too_large) {
      return util::unexpected(PersistenceError::io(fmt::format("file larger than {} bytes", kMaxStoreFileBytes)));
    }
    return util::unexpected(PersistenceError::io(failure.display()));
  }
  std::string text = std::move(*read);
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
    // Runs only after the move failed. lstat does not follow links, so a dangling symlink still
    // counts as present and the failure is reported; only a name that is really gone becomes
    // success.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::filesystem::path>();
    logger().warn("읽지 못한 저장 파일을 옮기지 못함", {{"file", path.string()}, {"error", moved.error()}});
    return util::unexpected(PersistenceError::io(moved.error()));
  }
  logger().warn("읽지 못한 저장 파일을 옆으로 옮김", {{"file", path.string()}, {"moved_to", moved->string()}});
  return std::optional<std::filesystem::path>(*moved);
}

}  // namespace quorvel::core::persistence
