// The relay's session tokens around remote access, seen in the table itself: issued only
// for an SSH session, taken back when the set-up fails, forgotten by a stop, and removed
// with their session.
#include "backend.hpp"

#include "../sesscmds/sshd_suite.hpp"

#include <cstdlib>
#include <optional>

namespace {

using namespace agentcmds;

class RemoteTokens : public quorvel::test::sesscmds::SshdSuite {
 protected:
  void SetUp() override {
    SshdSuite::SetUp();
    if (IsSkipped()) return;
    // The known hosts of the session land in HOME: a temporary one, before any thread.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  }
  static json request() { return login_request(sshd_->port()); }

 private:
  quorvel::test::TempDir home_;
  std::optional<std::string> old_home_;
};

std::size_t entries_of(Backend& b, const std::string& session, bool local) {
  std::size_t n = 0;
  for (const auto& e : b.run(token_entries(b.state))) n += e.is_local == local && e.session_id == session;
  return n;
}

TEST_F(RemoteTokens, IssuedForSshSessionsOnlyAndTakenBackOnFailureAndClose) {
  Backend b;
  EXPECT_EQ(b.call("mcp_setup_remote_access", {{"sessionId", "nope"}}).error, "세션을 찾을 수 없습니다: nope");
  // The relay runs now, and no token was issued.
  EXPECT_EQ(b.call("mcp_relay_status").value["running"], true);
  EXPECT_TRUE(b.run(token_entries(b.state)).empty());

  auto local = b.call("create_local_session", {{"request", {{"cols", 80}, {"rows", 24}, {"shell_path", "/bin/sh"}}}});
  ASSERT_TRUE(local.ok) << local.error;
  const std::string lid = local.value.get<std::string>();
  EXPECT_FALSE(b.call("mcp_setup_remote_access", {{"sessionId", lid}}).ok);
  EXPECT_EQ(entries_of(b, lid, true), 1u);  // its own, from the shell's start
  EXPECT_EQ(entries_of(b, lid, false), 0u);

  auto ssh = b.call("create_session", request());
  ASSERT_TRUE(ssh.ok) << ssh.error;
  const std::string sid = ssh.value.get<std::string>();
  // The test account may not listen on a privileged port.
  auto failed = b.call("mcp_setup_remote_access", {{"sessionId", sid}, {"relayPort", 1}});
  EXPECT_EQ(failed.error.rfind("리버스 포워딩 실패: ", 0), 0u) << failed.error;
  EXPECT_EQ(entries_of(b, sid, false), 0u);

  for (std::size_t i = 1; i <= 2; ++i) {
    auto ok = b.call("mcp_setup_remote_access", {{"sessionId", sid}});
    ASSERT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(entries_of(b, sid, false), i);
  }
  // A stop forgets them; closing a session removes those of the new run, and only its own.
  ASSERT_TRUE(b.call("mcp_stop_relay").ok);
  EXPECT_TRUE(b.run(token_entries(b.state)).empty());
  ASSERT_TRUE(b.call("mcp_setup_remote_access", {{"sessionId", sid}}).ok);
  auto other = b.call("create_session", request());
  ASSERT_TRUE(other.ok) << other.error;
  const std::string oid = other.value.get<std::string>();
  ASSERT_TRUE(b.call("mcp_setup_remote_access", {{"sessionId", oid}}).ok);
  EXPECT_EQ(entries_of(b, sid, false), 1u);
  ASSERT_TRUE(b.call("close_session", {{"sessionId", sid}}).ok);
  EXPECT_EQ(entries_of(b, sid, false), 0u);
  EXPECT_EQ(entries_of(b, oid, false), 1u);
  ASSERT_TRUE(b.call("close_session", {{"sessionId", oid}}).ok);
  ASSERT_TRUE(b.call("close_session", {{"sessionId", lid}}).ok);
}

}  // namespace
