/*
 * Checks the table of sessions and the JSON sent for it. Records are added under their id, their
 * status is updated in place, and they are listed in the order they were added, which replacing a
 * record does not change. Lookups return pointers that are null for unknown ids, while removal
 * hands back the record itself. The last test fixes the JSON text of records and the wording for
 * statuses that a session reports through events.
 */
#include "session/session_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace quorvel::core::session;
using Kind = SessionStatus::Kind;

namespace {

SessionInfo ssh_info(std::string id, std::string host, SessionStatus status = SessionStatus::of(Kind::Connecting)) {
  return SessionInfo{std::move(id), SessionKind::Ssh, std::move(host), 22, "alice", std::move(status)};
}

}  // namespace

TEST(SessionManager, AddReplacesWholeRecord) {
  SessionManager m;
  m.add_session(ssh_info("s1", "db1"));
  m.add_session(SessionInfo{"s1", SessionKind::Local, "myhost", 0, "bob", SessionStatus::of(Kind::Running)});
  ASSERT_NE(m.get_session("s1"), nullptr);
  // The whole record is compared, so a field left over from the first version, such as port 22,
  // would show.
  EXPECT_EQ(*m.get_session("s1"),
            (SessionInfo{"s1", SessionKind::Local, "myhost", 0, "bob", SessionStatus::of(Kind::Running)}));
  EXPECT_EQ(m.list_sessions().size(), 1u);
}

TEST(SessionManager, UnknownIdsChangeNothing) {
  SessionManager m;
  // An update never creates a record; the lookup after it must still find nothing.
  m.update_status("ghost", SessionStatus::of(Kind::Running));
  EXPECT_EQ(m.get_session("ghost"), nullptr);
  EXPECT_TRUE(m.list_sessions().empty());
  EXPECT_EQ(m.remove_session("ghost"), std::nullopt);
}

TEST(SessionManager, StatusMovesAndRemoveReturnsTheRecord) {
  SessionManager m;
  m.add_session(ssh_info("s1", "db1"));
  m.add_session(ssh_info("s2", "db2"));
  m.update_status("s1", SessionStatus::of(Kind::Running));
  // The text says "authentication failed". Comparing it again after removal shows that the message
  // is kept with the status.
  m.update_status("s2", SessionStatus::failed("인증 실패"));
  EXPECT_EQ(m.get_session("s1")->status, SessionStatus::of(Kind::Running));
  // The result is a record of its own and can still be read once the manager no longer knows the
  // id.
  auto removed = m.remove_session("s2");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, SessionStatus::failed("인증 실패"));
  EXPECT_EQ(m.get_session("s2"), nullptr);
  auto list = m.list_sessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->id, "s1");
}

TEST(SessionManager, ListsInTheOrderSessionsWereAdded) {
  SessionManager m;
  // Ids that a hash would scatter; a replaced record keeps its place, a removed one
  // leaves the others in theirs.
  const std::vector<std::string> ids = {"f3", "a1", "zz", "07", "m9", "b2", "c3", "y0", "k5", "e4", "q1", "h8"};
  for (const auto& id : ids) m.add_session(ssh_info(id, "h-" + id));
  // Replacing "zz" must leave it in third place, although the content is new.
  m.add_session(SessionInfo{"zz", SessionKind::Local, "other", 0, "bob", SessionStatus::of(Kind::Running)});
  ASSERT_TRUE(m.remove_session("07"));
  // Removing and then adding again is not a replacement: "07" lost its place, fourth in the list,
  // and now goes to the end.
  m.add_session(ssh_info("07", "again"));
  std::vector<std::string> listed;
  for (const auto* s : m.list_sessions()) listed.push_back(s->id);
  std::vector<std::string> expected = ids;
  // Derived from ids and not written out: "07" is taken from its old place and appended, the rest
  // stay as they were.
  expected.erase(std::find(expected.begin(), expected.end(), "07"));
  expected.push_back("07");
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(m.get_session("zz")->host, "other");
}

TEST(SessionManager, JsonForm) {
  // ordered_json keeps keys in insertion order, so the dumped text can be compared exactly. A
  // failed status becomes an object holding its message, while the plain kinds checked below are
  // bare strings.
  nlohmann::ordered_json failed = ssh_info("s1", "db1", SessionStatus::failed("Connection refused"));
  EXPECT_EQ(failed.dump(),
            R"({"id":"s1","kind":"ssh","host":"db1","port":22,"username":"alice","status":{"Failed":"Connection refused"}})");
  nlohmann::ordered_json local = SessionInfo{"s2", SessionKind::Local, "h", 0, "u", SessionStatus::of(Kind::Running)};
  EXPECT_EQ(local.dump(), R"({"id":"s2","kind":"local","host":"h","port":0,"username":"u","status":"Running"})");
  const std::pair<Kind, const char*> names[] = {{Kind::Created, "Created"},     {Kind::Connecting, "Connecting"},
                                                {Kind::Authenticating, "Authenticating"}, {Kind::Running, "Running"},
                                                {Kind::Disconnected, "Disconnected"},     {Kind::Closed, "Closed"}};
  for (const auto& [k, name] : names) EXPECT_EQ(nlohmann::json(SessionStatus::of(k)), nlohmann::json(name));

  // What a session reports is kept as the text of its status event.
  using quorvel::core::events::CoreEvent;
  using quorvel::core::events::SessionState;
  const std::pair<CoreEvent::SessionStatus, const char*> reported[] = {
      {{"s", SessionState::Running}, "Running"},
      {CoreEvent::SessionStatus::reconnecting("s", 3, 5), "Reconnecting (3/5)"},
      {{"s", SessionState::Disconnected}, "Disconnected"},
      {{"s", SessionState::Closed}, "Closed"},
      {CoreEvent::SessionStatus::exited("s", 0), "Exited (code: 0)"},
      {CoreEvent::SessionStatus::exited("s", -1), "Exited (code: -1)"},
  };
  for (const auto& [status, text] : reported) {
    // The reported state becomes a plain JSON string, with the counter or exit code already worked
    // into it, so attempt 3 of 5 reads "Reconnecting (3/5)".
    EXPECT_EQ(nlohmann::json(quorvel::core::session::reported_status(status)), nlohmann::json(text));
  }

  SessionManager empty;
  // Has to start as an explicit array: a default-constructed value is null and, with no session to
  // push, would be dumped as "null" and not "[]".
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto* s : empty.list_sessions()) list.push_back(*s);
  EXPECT_EQ(list.dump(), "[]");
}
