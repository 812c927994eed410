#include "audit/logger.hpp"

#include "util/atomic_file.hpp"
#include "util/file.hpp"
#include "util/json_writer.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

namespace quorvel::core::audit::logger {

namespace {

util::log::Logger& logger() { return util::log::Logger::get("quorvel_core::audit::logger"); }

// Opens the file for appending, without blocking (a FIFO put in the log's place must not
// hold every tool call) and only as a regular file; `id` is set to the file's identity.
// The directory is made only when the file cannot be opened for want of it.
util::Expected<util::FileDescriptor> open_for_append(const std::filesystem::path& path, std::pair<dev_t, ino_t>& id) {
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  util::FileDescriptor fd(::open(path.c_str(), flags, 0600));
  if (!fd.is_open() && errno == ENOENT && path.has_parent_path()) {
    if (auto made = util::create_private_dir(path.parent_path()); !made) return util::unexpected(made.error());
    fd = util::FileDescriptor(::open(path.c_str(), flags, 0600));
  }
  if (!fd.is_open()) return util::unexpected(util::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return util::unexpected(util::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return util::unexpected(std::string("not a regular file"));
  id = {st.st_dev, st.st_ino};
  return fd;
}

// Writes all of `lines`; on an error the descriptor is closed (the next append opens the
// path anew) and the error text returned.
util::Expected<void> write_all(util::FileDescriptor& fd, std::string_view rest) {
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string text = util::os_error_text(errno);
      fd.reset();
      return util::unexpected(text);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Whether the path still names the open file: not removed, renamed away or replaced by
// another file since it was opened. Only the identity is asked for: a query of the file's
// times makes the next append stamp them anew at full precision, through the journal,
// which costs as much again as the check itself.
bool names_file(const std::filesystem::path& path, std::pair<dev_t, ino_t> id) {
  struct statx sx {};
  return ::statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE | STATX_INO, &sx) == 0 && (sx.stx_mask & STATX_INO) &&
         makedev(sx.stx_dev_major, sx.stx_dev_minor) == id.first && sx.stx_ino == id.second;
}

// Whether the file is gone from every directory (removed, or replaced and so removed).
bool unlinked(const util::FileDescriptor& fd) {
  struct stat st {};
  return ::fstat(fd.get(), &st) == 0 && st.st_nlink == 0;
}

// Lines written without a check are kept for the next check up to this size; past it the
// write checks at once.
constexpr std::size_t kMaxUnchecked = 256 * 1024;

// The log is never rotated, and only its newest records are kept: past this many bytes
// only the file's end is read, from its first whole line.
constexpr std::size_t kMaxAuditRead = 64u << 20;

enum class TailFailure { NotRegular, Failed };

// The end of the log (all of it when it is small). The open does not block: what is not
// a regular file is refused before anything is read.
util::Expected<std::string, std::pair<TailFailure, std::string>> read_tail(const std::filesystem::path& path) {
  auto fail = [](TailFailure kind, std::string text) { return util::unexpected(std::pair{kind, std::move(text)}); };
  util::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.is_open()) return fail(TailFailure::Failed, util::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(TailFailure::Failed, util::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(TailFailure::NotRegular, "not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t from = size > kMaxAuditRead ? size - kMaxAuditRead : 0;
  std::string text(static_cast<std::size_t>(size - from), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(TailFailure::Failed, util::os_error_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (from > 0) {
    // The first line read is most likely cut: start after it.
    const auto nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  return text;
}

using namespace std::string_view_literals;

template <class E>
void append_enum(std::string& out, E value) {
  static const auto schema = json_schema(util::json::Tag<E>{});
  const auto i = static_cast<std::size_t>(value);
  if (i < schema.variants.size()) {
    util::json::append_string(out, schema.variants[i]);
  } else {
    out.append("null"sv);
  }
}

template <class E>
void append_optional_enum(std::string& out, const std::optional<E>& value) {
  if (value) {
    append_enum(out, *value);
  } else {
    out.append("null"sv);
  }
}

// One record as its compact JSON line, the bytes the record's schema writes, put straight
// into the batch's buffer: every tool call writes three of these, and the general writer
// spends most of its time on the fixed keys.
void append_entry(std::string& out, const AuditEntry& e) {
  out.append(R"({"timestamp":)"sv);
  util::json::append_string(out, e.timestamp);
  out.append(R"(,"session_id":)"sv);
  util::json::append_string(out, e.session_id);
  out.append(R"(,"host":)"sv);
  util::json::append_string(out, e.host);
  out.append(R"(,"event_type":)"sv);
  append_enum(out, e.event_type);
  out.append(R"(,"capability":)"sv);
  if (!e.capability) {
    out.append("null"sv);
  } else if (e.capability->kind() == Capability::Kind::ToolCall) {
    out.append(R"({"tool_call":{"tool_name":)"sv);
    util::json::append_string(out, e.capability->tool_name());
    out.append("}}"sv);
  } else {
    util::json::TextWriter w(std::move(out));
    util::json::write_value(w, *e.capability);
    out = w.take();
  }
  out.append(R"(,"policy_decision":)"sv);
  append_optional_enum(out, e.policy_decision);
  out.append(R"(,"user_decision":)"sv);
  append_optional_enum(out, e.user_decision);
  out.append(R"(,"details":)"sv);
  if (e.details) {
    util::json::append_string(out, *e.details);
  } else {
    out.append("null"sv);
  }
  out.push_back('}');
}

}  // namespace

std::string unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? std::string("0") : std::to_string(secs);
}

AuditLogger::AuditLogger(std::size_t max_entries) : max_entries_(max_entries == 0 ? 1 : max_entries) {}

AuditLogger AuditLogger::load_from_file(std::size_t max_entries, std::filesystem::path path) {
  AuditLogger out(max_entries);
  out.path_ = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return out;

  auto text = read_tail(path);
  if (!text) {
    logger().warn("감사 로그 파일 읽기 실패: " + text.error().second);
    // Appends would fail on it for good: kept aside, the log starts anew in its place.
    if (text.error().first == TailFailure::NotRegular) {
      auto moved = util::move_aside_corrupt(path);
      if (moved) logger().warn("읽지 못한 감사 로그 파일을 옆으로 옮김", {{"file", path.string()}, {"moved_to", moved->string()}});
    }
    return out;
  }
  if (!util::is_valid_utf8(*text)) {
    logger().warn("감사 로그 파일 읽기 실패: stream did not contain valid UTF-8");
    return out;
  }

  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = util::trim_unicode_space(line);
    if (line.empty()) continue;
    auto entry = util::json::read<AuditEntry>(line);
    if (!entry) continue;
    out.keep(std::move(*entry));
  }
  logger().info("감사 로그 " + std::to_string(out.entries_.size()) + "건 복원 완료");
  return out;
}

void AuditLogger::keep(AuditEntry entry) {
  if (entries_.size() >= max_entries_) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

void AuditLogger::log(AuditEntry entry) {
  std::vector<AuditEntry> one;
  one.push_back(std::move(entry));
  log_all(std::move(one));
}

void AuditLogger::log_all(std::vector<AuditEntry> entries, FileCheck check) {
  if (path_ && !entries.empty()) {
    std::string lines;
    lines.reserve(entries.size() * 320);
    for (const auto& e : entries) {
      append_entry(lines, e);
      lines.push_back('\n');
    }
    if (auto w = append(std::move(lines), check); !w) logger().warn("감사 로그 파일 쓰기 실패: " + w.error());
  }
  for (auto& e : entries) keep(std::move(e));
}

// Appends whole lines with one write where the kernel takes it all, on the descriptor
// kept from the last append: audit records come with every tool call, and an open and
// close per record cost more than the write, as a lookup of the path per record costs as
// much as the write: the path is looked up only when its watch has seen a change on the
// way to the file (or there is no watch). When the path no longer names the open file
// (removed, renamed away, replaced) the path is opened anew (its directory made again),
// so records follow the path, not a file moved aside. Lines written unchecked since the
// last check go again into the new file when the old one is gone from every directory,
// so no record stays in an unlinked file; a renamed file keeps them.
util::Expected<void> AuditLogger::append(std::string lines, FileCheck check) {
  const bool deferred = check == FileCheck::WithNextWrite && file_.is_open() &&
                        unchecked_.size() + lines.size() <= kMaxUnchecked;
  if (!deferred) {
    if (file_.is_open() && watch_.changed()) {
      // Watched anew before the path is looked at: a change after the look is seen next time.
      watch_.watch(*path_);
      if (!names_file(*path_, file_id_)) {
        if (unlinked(file_)) lines.insert(0, unchecked_);
        file_.reset();
      }
    }
    unchecked_.clear();
    if (!file_.is_open()) {
      auto opened = open_for_append(*path_, file_id_);
      if (!opened) return util::unexpected(opened.error());
      file_ = std::move(*opened);
      // Changed between the open and the watch: the next record looks again.
      if (watch_.watch(*path_) && !names_file(*path_, file_id_)) watch_ = util::PathWatch();
    }
  }
  if (auto w = write_all(file_, lines); !w) {
    // Whether the unchecked lines reached the file is unknown now: none is written twice.
    unchecked_.clear();
    return w;
  }
  if (deferred) unchecked_ += lines;
  return {};
}

void AuditLogger::log_agent_request(std::string session_id, std::string host, Capability capability,
                                    PolicyDecision decision) {
  log(AuditEntry{unix_seconds_now(), std::move(session_id), std::move(host), AuditEventType::AgentRequestReceived,
                 std::move(capability), decision, std::nullopt, std::nullopt});
}

void AuditLogger::log_user_decision(std::string session_id, std::string host, Capability capability,
                                    UserDecision decision) {
  auto type = decision == UserDecision::Deny ? AuditEventType::UserDenied : AuditEventType::UserApproved;
  log(AuditEntry{unix_seconds_now(), std::move(session_id), std::move(host), type, std::move(capability),
                 std::nullopt, decision, std::nullopt});
}

std::vector<AuditEntry> AuditLogger::entries_for_session(const std::string& session_id) const {
  std::vector<AuditEntry> out;
  for (const auto& e : entries_) {
    if (e.session_id == session_id) out.push_back(e);
  }
  return out;
}

}  // namespace quorvel::core::audit::logger
