#pragma once
// The audit log: what agents asked for and what became of it. Each entry is appended as
// one compact JSON line to "audit.log" (owner-only file in an owner-only directory,
// never rewritten) and kept in memory among the newest `max_entries`.
//
// Not synchronised: the owner keeps the logger behind one asynchronous mutex, so lines
// reach the file whole and in call order. The file write is blocking; the file stays
// open between writes, and is opened anew once the path names another file or none
// (the log removed, renamed away or replaced). A watch on the path tells whether it may
// have changed; only then is the path looked up again.
#include "policy/types.hpp"
#include "util/expected.hpp"
#include "util/file.hpp"
#include "util/json_record.hpp"
#include "util/path_watch.hpp"

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::core::audit::logger {

using policy::types::Capability;
using policy::types::PolicyDecision;

enum class AuditEventType {
  AgentRequestReceived,
  PolicyEvaluated,
  UserApproved,
  UserDenied,
  ActionExecuted,
  ActionFailed,
  SessionCreated,
  SessionClosed,
};
inline auto json_schema(util::json::Tag<AuditEventType>) {
  return util::json::string_enum<AuditEventType>("AuditEventType", "agent_request_received", "policy_evaluated",
                                                 "user_approved", "user_denied", "action_executed",
                                                 "action_failed", "session_created", "session_closed");
}

enum class UserDecision { AllowOnce, AllowSession, Deny };
inline auto json_schema(util::json::Tag<UserDecision>) {
  return util::json::string_enum<UserDecision>("UserDecision", "allow_once", "allow_session", "deny");
}

struct AuditEntry {
  std::string timestamp;  // decimal UNIX seconds
  std::string session_id;
  std::string host;
  AuditEventType event_type = AuditEventType::AgentRequestReceived;
  std::optional<Capability> capability;
  std::optional<PolicyDecision> policy_decision;
  std::optional<UserDecision> user_decision;
  std::optional<std::string> details;
  friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};

inline auto json_schema(util::json::Tag<AuditEntry>) {
  namespace j = util::json;
  return j::record<AuditEntry>("AuditEntry", j::required("timestamp", &AuditEntry::timestamp),
                               j::required("session_id", &AuditEntry::session_id),
                               j::required("host", &AuditEntry::host),
                               j::required("event_type", &AuditEntry::event_type),
                               j::optional("capability", &AuditEntry::capability).null_when_absent(),
                               j::optional("policy_decision", &AuditEntry::policy_decision).null_when_absent(),
                               j::optional("user_decision", &AuditEntry::user_decision).null_when_absent(),
                               j::optional("details", &AuditEntry::details).null_when_absent());
}

// Whole seconds since 1970 in decimal; "0" when the clock reads earlier.
std::string unix_seconds_now();

class AuditLogger {
 public:
  // In memory only.
  explicit AuditLogger(std::size_t max_entries);

  // The newest `max_entries` readable lines of the file, oldest first. Never fails: a
  // missing file gives an empty log silently, an unreadable one after a WARN.
  static AuditLogger load_from_file(std::size_t max_entries, std::filesystem::path path);

  // Appends to the file (a failure is a WARN only) and to the list.
  void log(AuditEntry entry);
  // Whether an append first checks that the open file is still the one at the path.
  // WithNextWrite skips the check for a record that another follows at once: the next
  // checked append checks for both and, when the file was removed meanwhile, writes these
  // lines again into the new one (a file renamed away keeps them).
  enum class FileCheck { BeforeWrite, WithNextWrite };
  // The same for several entries, in order, with one write to the file.
  void log_all(std::vector<AuditEntry> entries, FileCheck check = FileCheck::BeforeWrite);
  void log_agent_request(std::string session_id, std::string host, Capability capability, PolicyDecision decision);
  void log_user_decision(std::string session_id, std::string host, Capability capability, UserDecision decision);

  std::vector<AuditEntry> entries_for_session(const std::string& session_id) const;
  const std::deque<AuditEntry>& entries() const { return entries_; }
  const std::optional<std::filesystem::path>& path() const { return path_; }
  std::size_t max_entries() const { return max_entries_; }

 private:
  void keep(AuditEntry entry);
  util::Expected<void> append(std::string lines, FileCheck check);

  std::deque<AuditEntry> entries_;
  std::optional<std::filesystem::path> path_;
  util::FileDescriptor file_;  // open for appending once the first record is written
  std::pair<dev_t, ino_t> file_id_{};  // device and inode of file_
  util::PathWatch watch_;              // on the path since file_ was last found at it
  std::string unchecked_;      // lines written since the file was last checked
  std::size_t max_entries_;
};

}  // namespace quorvel::core::audit::logger
