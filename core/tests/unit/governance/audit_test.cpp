#include "audit/logger.hpp"

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/json_writer.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>
#include <filesystem>
#include <string>

using namespace quorvel::core::audit::logger;
using quorvel::core::policy::types::Capability;
using quorvel::test::LogCapture;
using quorvel::test::TempDir;
using quorvel::test::read_text;
using quorvel::test::write_text;
namespace fs = std::filesystem;

namespace {

const char* kTarget = "quorvel_core::audit::logger";

std::string line(const std::string& session, const std::string& ts = "1700000000") {
  return R"({"timestamp":")" + ts + R"(","session_id":")" + session +
         R"(","host":"H","event_type":"user_approved","capability":{"tool_call":{"tool_name":"T"}},"policy_decision":null,"user_decision":"allow_once","details":null})";
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The "timestamp" values of a log file's entries, in file order.
std::vector<std::string> audit_log_stamps(const fs::path& p) {
  std::vector<std::string> out;
  const std::string text = read_text(p);
  for (std::size_t at = 0; (at = text.find(R"("timestamp":")", at)) != std::string::npos; at += 13) {
    out.push_back(text.substr(at + 13, text.find('"', at + 13) - at - 13));
  }
  return out;
}

// A record told apart from the others by its "timestamp" alone.
AuditEntry closed(std::string ts) {
  return AuditEntry{std::move(ts), "s", "h", AuditEventType::SessionClosed, std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt};
}

}  // namespace

TEST(AuditLogger, FirstLogCreatesPrivateDirectoryAndFileWithNullKeys) {
  TempDir tmp;
  const fs::path path = tmp.path() / "data" / "audit.log";
  LogCapture cap({kTarget});
  auto logger = AuditLogger::load_from_file(10000, path);
  EXPECT_TRUE(logger.entries().empty());
  EXPECT_TRUE(cap.lines().empty());  // missing file: nothing said

  logger.log(AuditEntry{"5", "s", "h", AuditEventType::SessionClosed, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(read_text(path),
            R"({"timestamp":"5","session_id":"s","host":"h","event_type":"session_closed","capability":null,"policy_decision":null,"user_decision":null,"details":null})"
            "\n");
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  logger.log_agent_request("s", "h", Capability::tool_call("a\"b"), PolicyDecision::Ask);
  auto text = read_text(path);
  EXPECT_NE(text.find(R"("event_type":"agent_request_received","capability":{"tool_call":{"tool_name":"a\"b"}},"policy_decision":"ask","user_decision":null,"details":null})"
                      "\n"),
            std::string::npos);
  EXPECT_EQ(logger.entries().size(), 2u);
}

TEST(AuditLogger, SeveralEntriesGoOutInOrderAndARemovedDirectoryIsMadeAgain) {
  TempDir tmp;
  const fs::path path = tmp.path() / "data" / "audit.log";
  auto logger = AuditLogger::load_from_file(10000, path);
  logger.log(closed("1"));
  fs::remove_all(path.parent_path());
  std::vector<AuditEntry> batch;
  batch.push_back(closed("2"));
  batch.push_back(closed("3"));
  logger.log_all(std::move(batch));
  const std::string text = read_text(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_LT(text.find(R"("timestamp":"2")"), text.find(R"("timestamp":"3")"));
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  ASSERT_EQ(logger.entries().size(), 3u);
  EXPECT_EQ(logger.entries().back().timestamp, "3");
}

// A record written without the check (another follows at once) is not lost when the file
// is removed around it: the next checked write finds the file gone and writes it again,
// before its own, into the new file; a file renamed away keeps it, and it is not written
// twice. Past the kept bound, the write checks at once.
TEST(AuditLogger, UncheckedLinesFollowTheFileWhenItIsRemoved) {
  using Check = AuditLogger::FileCheck;
  TempDir tmp;
  const fs::path path = tmp.path() / "audit.log";
  auto logger = AuditLogger::load_from_file(10000, path);
  auto closed = [](std::string ts, std::string details = {}) {
    return AuditEntry{std::move(ts), "s", "h", AuditEventType::SessionClosed, std::nullopt, std::nullopt, std::nullopt,
                      std::move(details)};
  };
  using Stamps = std::vector<std::string>;

  logger.log(closed("1"));
  struct Case {
    const char* name;
    bool remove_before;  // removed before the unchecked write, or between it and the next
  };
  for (const Case& c : {Case{"removed before", true}, Case{"removed between", false}}) {
    SCOPED_TRACE(c.name);
    if (c.remove_before) fs::remove(path);
    logger.log_all({closed("2")}, Check::WithNextWrite);
    if (!c.remove_before) fs::remove(path);
    EXPECT_FALSE(fs::exists(path));  // the line went to the old file, unchecked
    logger.log(closed("3"));
    EXPECT_EQ(audit_log_stamps(path), (Stamps{"2", "3"}));
    // Once checked, a line is not written again.
    logger.log(closed("4"));
    EXPECT_EQ(audit_log_stamps(path), (Stamps{"2", "3", "4"}));
  }

  // Renamed away after an unchecked write: the line stays in the renamed file only.
  fs::remove(path);
  logger.log(closed("4a"));
  logger.log_all({closed("4b")}, Check::WithNextWrite);
  fs::rename(path, tmp.path() / "audit.log.1");
  logger.log(closed("4c"));
  EXPECT_EQ(audit_log_stamps(path), (Stamps{"4c"}));
  EXPECT_EQ(audit_log_stamps(tmp.path() / "audit.log.1"), (Stamps{"4a", "4b"}));

  // Unchecked lines past the bound: the write that would cross it checks first.
  fs::remove(path);
  const std::string big(100 * 1024, 'x');
  logger.log_all({closed("5", big)}, Check::WithNextWrite);
  logger.log_all({closed("6", big)}, Check::WithNextWrite);
  EXPECT_FALSE(fs::exists(path));
  logger.log_all({closed("7", big)}, Check::WithNextWrite);
  EXPECT_EQ(audit_log_stamps(path), (Stamps{"5", "6", "7"}));
  EXPECT_EQ(logger.entries().size(), 13u);
}

// The log renamed away (rotated) or replaced by another file while it is open: the next
// record goes to the file the path names now, new if need be, and none to the old one.
TEST(AuditLogger, RecordsFollowThePathWhenTheFileIsRenamedAwayOrReplaced) {
  TempDir tmp;
  const fs::path path = tmp.path() / "audit.log";
  const fs::path old = tmp.path() / "audit.log.1";
  using Stamps = std::vector<std::string>;
  struct Case {
    const char* name;
    bool replaced;  // another file renamed over the path; else the log renamed away
  };
  for (const Case& c : {Case{"renamed away", false}, Case{"replaced", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    fs::remove(old);
    auto logger = AuditLogger::load_from_file(100, path);
    logger.log(closed("1"));
    if (c.replaced) {
      ASSERT_EQ(::link(path.c_str(), old.c_str()), 0);  // the old file stays readable
      write_text(tmp.path() / "other", line("other", "0") + "\n");
      fs::rename(tmp.path() / "other", path);
    } else {
      fs::rename(path, old);
    }
    logger.log(closed("2"));
    logger.log_all({closed("3"), closed("4")});
    EXPECT_EQ(audit_log_stamps(old), (Stamps{"1"}));
    EXPECT_EQ(audit_log_stamps(path), c.replaced ? (Stamps{"0", "2", "3", "4"}) : (Stamps{"2", "3", "4"}));
  }
}

// Between two records, the file or a directory on the way to it is renamed, removed or
// replaced (or only a neighbour changes): the next record goes where the path leads now,
// and nothing more to the old file. The log has written twice before, so its path is
// watched and no longer looked up per record.
TEST(AuditLogger, RecordsFollowThePathWhateverOnTheWayToItChanges) {
  using Stamps = std::vector<std::string>;
  struct Case {
    const char* name;
    void (*change)(const fs::path& top);  // top/a/b/audit.log is the log
    const char* old_log;                  // where the first records are after the change
    Stamps at_path;                       // what the path holds after the third record
  };
  const Case cases[] = {
      {"file renamed away", [](const fs::path& t) { fs::rename(t / "a/b/audit.log", t / "a/b/old.log"); }, "a/b/old.log",
       {"3"}},
      {"file removed", [](const fs::path& t) { fs::remove(t / "a/b/audit.log"); }, nullptr, {"3"}},
      {"file replaced",
       [](const fs::path& t) {
         ASSERT_EQ(::link((t / "a/b/audit.log").c_str(), (t / "kept.log").c_str()), 0);
         write_text(t / "a/b/other", line("other", "0") + "\n");
         fs::rename(t / "a/b/other", t / "a/b/audit.log");
       },
       "kept.log", {"0", "3"}},
      {"directory renamed away", [](const fs::path& t) { fs::rename(t / "a/b", t / "a/moved"); }, "a/moved/audit.log",
       {"3"}},
      {"directory above it renamed away", [](const fs::path& t) { fs::rename(t / "a", t / "moved"); },
       "moved/b/audit.log", {"3"}},
      {"directory replaced by another with a log",
       [](const fs::path& t) {
         fs::rename(t / "a/b", t / "moved");
         fs::create_directories(t / "other");
         write_text(t / "other/audit.log", line("other", "0") + "\n");
         fs::rename(t / "other", t / "a/b");
       },
       "moved/audit.log", {"0", "3"}},
      {"only neighbours change",
       [](const fs::path& t) {
         write_text(t / "a/b/x", "x");
         fs::rename(t / "a/b/x", t / "a/b/y");
         fs::remove(t / "a/b/y");
         fs::create_directories(t / "a/c");
         fs::rename(t / "a/c", t / "a/d");
       },
       nullptr, {"1", "2", "3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path path = tmp.path() / "a" / "b" / "audit.log";
    auto logger = AuditLogger::load_from_file(100, path);
    logger.log(closed("1"));
    logger.log(closed("2"));
    c.change(tmp.path());
    logger.log(closed("3"));
    EXPECT_EQ(audit_log_stamps(path), c.at_path);
    if (c.old_log) {
      EXPECT_EQ(audit_log_stamps(tmp.path() / c.old_log), (Stamps{"1", "2"}));
    }
    // And the watch set on the new file sees the next change.
    fs::rename(path, tmp.path() / "last.log");
    logger.log(closed("4"));
    EXPECT_EQ(audit_log_stamps(path), (Stamps{"4"}));
  }
}

// Reached through a symbolic link, the log's path is looked up per record: a watch would
// miss a directory above the link's target being renamed away and another put in its place.
TEST(AuditLogger, RecordsFollowAPathThroughALinkWhoseTargetIsReplaced) {
  using Stamps = std::vector<std::string>;
  TempDir tmp;
  fs::create_directories(tmp.path() / "d" / "a" / "b");
  fs::create_directory_symlink("d/a", tmp.path() / "link");
  const fs::path path = tmp.path() / "link" / "b" / "audit.log";
  auto logger = AuditLogger::load_from_file(100, path);
  logger.log(closed("1"));
  logger.log(closed("2"));
  fs::rename(tmp.path() / "d", tmp.path() / "moved");
  fs::create_directories(tmp.path() / "d" / "a" / "b");
  logger.log(closed("3"));
  EXPECT_EQ(audit_log_stamps(tmp.path() / "moved" / "a" / "b" / "audit.log"), (Stamps{"1", "2"}));
  EXPECT_EQ(audit_log_stamps(path), (Stamps{"3"}));
}

// The file's lines are written by hand for speed: each must be what the record's schema
// writes, for every kind of value a field can hold.
TEST(AuditLogger, FileLinesAreWhatTheRecordSchemaWrites) {
  using Kind = Capability::Kind;
  std::vector<AuditEntry> cases;
  for (int t = 0; t <= static_cast<int>(AuditEventType::SessionClosed) + 1; ++t) {
    cases.push_back(AuditEntry{"1700000000", "s", "localhost", static_cast<AuditEventType>(t), std::nullopt,
                               std::nullopt, std::nullopt, std::nullopt});
  }
  for (int k = 0; k <= static_cast<int>(Kind::ToolCall); ++k) {
    auto cap = static_cast<Kind>(k) == Kind::ToolCall ? Capability::tool_call("echo") : Capability::of(static_cast<Kind>(k));
    cases.push_back(AuditEntry{"1", "s", "h", AuditEventType::AgentRequestReceived, cap, PolicyDecision::Allow,
                               std::nullopt, "MCP tool: echo"});
  }
  for (auto p : {PolicyDecision::Allow, PolicyDecision::Deny, PolicyDecision::Ask, static_cast<PolicyDecision>(7)}) {
    cases.push_back(AuditEntry{"2", "s", "h", AuditEventType::PolicyEvaluated, Capability::tool_call(""), p,
                               std::nullopt, "readonly=false"});
  }
  for (auto u : {UserDecision::AllowOnce, UserDecision::AllowSession, UserDecision::Deny, static_cast<UserDecision>(9)}) {
    cases.push_back(AuditEntry{"3", "s", "h", AuditEventType::UserApproved, std::nullopt, std::nullopt, u, ""});
  }
  // Quotes, backslashes, control bytes, non-ASCII and broken UTF-8 in every string.
  const std::string odd = "a\"b\\c\n\t\x01 \xed\x95\x9c \xff end";
  cases.push_back(AuditEntry{odd, odd, odd, AuditEventType::ActionFailed, Capability::tool_call(odd),
                             PolicyDecision::Deny, UserDecision::Deny, "도구 실행 실패: " + odd});

  TempDir tmp;
  const fs::path path = tmp.path() / "audit.log";
  auto logger = AuditLogger::load_from_file(10000, path);
  std::string expected;
  for (const auto& e : cases) {
    quorvel::core::util::json::TextWriter w;
    quorvel::core::util::json::write_value(w, e);
    expected += w.take() + "\n";
  }
  logger.log_all(cases);
  EXPECT_EQ(read_text(path), expected);
}

TEST(AuditLogger, LoadsNewestEntriesUpToTheCap) {
  TempDir tmp;
  const fs::path path = tmp.path() / "audit.log";
  std::string text;
  for (int i = 0; i < 10005; ++i) text += line("s" + std::to_string(i)) + "\n";
  write_text(path, text);
  LogCapture cap({kTarget});
  auto logger = AuditLogger::load_from_file(10000, path);
  ASSERT_EQ(logger.entries().size(), 10000u);
  EXPECT_EQ(logger.entries().front().session_id, "s5");
  EXPECT_EQ(logger.entries().back().session_id, "s10004");
  EXPECT_EQ(cap.matching({"INFO quorvel_core::audit::logger: 감사 로그 10000건 복원 완료"}).size(), 1u);
  EXPECT_EQ(read_text(path), text);  // never rewritten
}

TEST(AuditLogger, SkipsBadLinesSilentlyAndAcceptsOtherShapes) {
  TempDir tmp;
  const fs::path path = tmp.path() / "audit.log";
  std::string reordered =
      R"({"host":"H","event_type":"action_failed","session_id":"b","timestamp":"2","extra":[1,2],"details":"x"})";
  std::string no_host = R"({"timestamp":"3","session_id":"c","event_type":"action_failed"})";
  std::string bad_type = R"({"timestamp":"3","session_id":"d","host":"H","event_type":"exploded"})";
  std::string bad_capability = R"({"timestamp":"3","session_id":"e","host":"H","event_type":"user_denied","capability":"teleport"})";
  write_text(path, line("a") + "\r\n\n   \n\t\xC2\xA0\n" + line("t").substr(0, 40) + "\n" + bad_type + "\n" + no_host +
                       "\n" + bad_capability + "\n \xE3\x80\x80" + reordered + "\xE2\x80\x83");
  LogCapture cap({kTarget});
  auto logger = AuditLogger::load_from_file(100, path);
  ASSERT_EQ(logger.entries().size(), 2u);
  EXPECT_EQ(logger.entries()[0].session_id, "a");
  EXPECT_EQ(logger.entries()[0].user_decision, UserDecision::AllowOnce);
  EXPECT_EQ(logger.entries()[1].session_id, "b");
  EXPECT_EQ(logger.entries()[1].details, "x");
  EXPECT_FALSE(logger.entries()[1].capability);
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "INFO quorvel_core::audit::logger: 감사 로그 2건 복원 완료");
}

TEST(AuditLogger, UnreadableFileWarnsAndLaterEntriesAreAppended) {
  TempDir tmp;
  const fs::path path = tmp.path() / "audit.log";
  const std::string bytes = line("a") + "\n\xFF\xFE\n";
  write_text(path, bytes);
  LogCapture cap({kTarget});
  auto logger = AuditLogger::load_from_file(100, path);
  EXPECT_TRUE(logger.entries().empty());
  EXPECT_EQ(cap.matching({"WARN quorvel_core::audit::logger: 감사 로그 파일 읽기 실패: "}).size(), 1u);
  logger.log_user_decision("s", "h", Capability::tool_call("t"), UserDecision::Deny);
  auto text = read_text(path);
  EXPECT_EQ(text.substr(0, bytes.size()), bytes);
  EXPECT_NE(text.find(R"("event_type":"user_denied","capability":{"tool_call":{"tool_name":"t"}},"policy_decision":null,"user_decision":"deny","details":null})"),
            std::string::npos);
}

TEST(AuditLogger, WriteFailureKeepsTheEntryInMemory) {
  TempDir tmp;
  write_text(tmp.path() / "not-a-dir", "x");
  LogCapture cap({kTarget});
  auto logger = AuditLogger::load_from_file(2, tmp.path() / "not-a-dir" / "audit.log");
  logger.log_user_decision("s1", "h", Capability::tool_call("t"), UserDecision::AllowSession);
  logger.log_user_decision("s2", "h", Capability::tool_call("t"), UserDecision::Deny);
  logger.log_user_decision("s1", "h", Capability::tool_call("t"), UserDecision::AllowOnce);
  EXPECT_EQ(cap.matching({"WARN quorvel_core::audit::logger: 감사 로그 파일 쓰기 실패: "}).size(), 3u);
  ASSERT_EQ(logger.entries().size(), 2u);  // the cap drops the oldest
  EXPECT_EQ(logger.entries()[0].session_id, "s2");
  EXPECT_EQ(logger.entries()[0].event_type, AuditEventType::UserDenied);
  EXPECT_EQ(logger.entries()[1].event_type, AuditEventType::UserApproved);
  EXPECT_EQ(logger.entries_for_session("s1").size(), 1u);
  EXPECT_TRUE(logger.entries_for_session("S1").empty());
  EXPECT_TRUE(logger.entries_for_session("none").empty());
}

// A FIFO in the log's place neither blocks the load nor the records after it: it is set
// aside, and the next record starts a fresh regular file.
TEST(AuditLogger, AFifoInItsPlaceIsSetAsideWithoutBlocking) {
  TempDir tmp;
  const fs::path path = tmp.path() / "audit.log";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  LogCapture cap({kTarget});
  const auto started = std::chrono::steady_clock::now();
  auto logger = AuditLogger::load_from_file(100, path);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_TRUE(logger.entries().empty());
  EXPECT_EQ(cap.matching({"WARN quorvel_core::audit::logger: 감사 로그 파일 읽기 실패: not a regular file"}).size(), 1u);
  EXPECT_EQ(cap.matching({"WARN quorvel_core::audit::logger: 읽지 못한 감사 로그 파일을 옆으로 옮김"}).size(), 1u);
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    if (e.path().filename().string().starts_with("audit.log.corrupt-")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(fs::is_fifo(aside[0]));

  logger.log_user_decision("s", "h", Capability::tool_call("t"), UserDecision::Deny);
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_NE(read_text(path).find(R"("user_decision":"deny")"), std::string::npos);

  // A FIFO put there while the program runs makes the append fail at once, not hang.
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const auto again = std::chrono::steady_clock::now();
  logger.log_user_decision("s", "h", Capability::tool_call("t"), UserDecision::AllowOnce);
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(1));
  // (With no reader the open itself fails: "No such device or address".)
  EXPECT_EQ(cap.matching({"WARN quorvel_core::audit::logger: 감사 로그 파일 쓰기 실패: "}).size(), 1u);
  EXPECT_EQ(logger.entries().size(), 2u);
}

// A log past the read bound (it is never rotated) gives its newest records from its end;
// the cut first line is skipped, the file itself stays as it was.
TEST(AuditLogger, AHugeLogIsReadFromItsEndOnly) {
  TempDir tmp;
  const fs::path path = tmp.path() / "audit.log";
  write_text(path, line("oldest") + "\n");
  fs::resize_file(path, 80u << 20);  // a sparse stretch past the 64 MiB read
  std::string tail = "\n";
  for (int i = 0; i < 3; ++i) tail += line("n" + std::to_string(i)) + "\n";
  {
    std::FILE* f = std::fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fwrite(tail.data(), 1, tail.size(), f);
    std::fclose(f);
  }
  auto logger = AuditLogger::load_from_file(100, path);
  ASSERT_EQ(logger.entries().size(), 3u);
  EXPECT_EQ(logger.entries().front().session_id, "n0");
  EXPECT_EQ(logger.entries().back().session_id, "n2");
  EXPECT_EQ(fs::file_size(path), (80u << 20) + tail.size());
}
