#pragma once
// The file half of the record stores: read a store file whole, write it atomically
// and owner-only, and set aside a file that could not be loaded. Stateless;
// thread-safe as far as the file system is.
#include "util/expected.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::core::persistence {

struct PersistenceError {
  enum class Kind { Io, Serialization, Deserialization };
  Kind kind = Kind::Io;
  std::string message;

  // "IO error: {}", "Serialization error: {}", "Deserialization error: {}".
  std::string display() const;
  static PersistenceError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static PersistenceError deserialization(std::string m) { return {Kind::Deserialization, std::move(m)}; }
  static PersistenceError serialization(std::string m) { return {Kind::Serialization, std::move(m)}; }
};

template <class T>
using Result = util::Expected<T, PersistenceError>;

// Store and configuration files are small; a larger one is refused unread.
inline constexpr std::size_t kMaxStoreFileBytes = 16u << 20;

// None when there is no such file. Otherwise the whole file, which must be UTF-8
// ("stream did not contain valid UTF-8"). The open never blocks: a FIFO, a device or
// anything else that is not a regular file is an Io error, and so is a file larger than
// kMaxStoreFileBytes; the caller treats both as unreadable.
Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path);

// Replaces the file atomically: directory 0700 when created, file 0600, temporary
// file in the same directory, fsync, rename. A failure leaves the old file as it was.
Result<void> write_store_file(const std::filesystem::path& path, std::string_view text);

// A store file that failed to load, renamed to "<name>.corrupt-<unix seconds>" with a
// WARN so that the next save cannot destroy what it held. A file that is already
// gone is success (none); a rename that fails is an Io error.
Result<std::optional<std::filesystem::path>> set_aside_unreadable(const std::filesystem::path& path);

}  // namespace quorvel::core::persistence
