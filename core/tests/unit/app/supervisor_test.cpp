/*
 * Checks what a CoreSupervisor loads when it is built, what its save, remove and persist calls
 * leave on disk, and which log lines and error texts come out. A test puts JSON files in a
 * temporary directory, the constructor reads them into the in-memory stores and the MCP registry,
 * a later call writes the list back, and the test reads the file again. Files and the LogCapture
 * must therefore be in place before the supervisor is built. A file that fails to parse is left
 * alone at load and moved aside by the first save of its list.
 */
#include "app/supervisor.hpp"
#include "mcp/types/server_file.hpp"
#include "oauth/manager.hpp"
#include "persistence/persistence_store.hpp"
#include "session/profile_files.hpp"
#include "support/fake_credential_backend.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/run_as.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

using namespace quorvel::core;
using app::CoreSupervisor;
using quorvel::test::LogCapture;
using quorvel::test::read_text;
using quorvel::test::TempDir;
using quorvel::test::write_text;
namespace fs = std::filesystem;

namespace {

// The log target the captures filter on; a test adds a second target when the line it wants comes
// from the registry or the persistence layer.
const char* kTarget = "quorvel_core::app::supervisor";

session::SessionProfile profile(std::string id, std::string name = "p") {
  session::SessionProfile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.host = "h";
  p.port = 22;
  p.username = "u";
  p.auth_type = "password";
  return p;
}

// Makes a new FakeCredentialBackend on each call, so two supervisors built in one test share no
// credential items through it.
CoreSupervisor::Options options(const fs::path& dir) {
  return CoreSupervisor::Options{dir, std::make_shared<quorvel::test::FakeCredentialBackend>()};
}

// Where started MCP servers would do their I/O; these tests start none.
boost::asio::any_io_executor ex() {
  // Static, so the context outlives the supervisors that hold its executor. Nothing here runs it,
  // so work posted to it would stay queued.
  static boost::asio::io_context io;
  return io.get_executor();
}

// Returns the list by value, so the caller can keep it after the registry lock is released on
// return. A later try_lock in the same test depends on that release.
std::vector<mcp::types::McpServerConfig> registry_configs(CoreSupervisor& sup) {
  auto guard = sup.mcp_registry->try_lock();
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. When the lock is
  // taken the failure is recorded and an empty list comes back.
  EXPECT_TRUE(guard.has_value());
  return guard ? (*guard)->configs() : std::vector<mcp::types::McpServerConfig>{};
}

// The result points into the given list, or is null when no id matches. With a temporary list the
// pointer is good only inside the same full expression, which is how the comparisons with the
// built-in defaults use it.
const mcp::types::McpServerConfig* find_config(const std::vector<mcp::types::McpServerConfig>& list,
                                               const std::string& id) {
  for (const auto& c : list) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// The order matters: the first-start test compares the i-th registration log line with the i-th id
// here.
const std::vector<std::string> kBuiltinIds = {"gmail-builtin",  "calendar-builtin", "drive-builtin",
                                              "system-builtin", "fetch-builtin",    "slack-builtin",
                                              "notion-builtin", "jira-builtin",     "github-builtin"};

// Matches on the start of the file name, so "profiles.json" does not pick up copies of
// "local-profiles.json". Directory order is unspecified, so check that there is exactly one copy
// before using the first element.
std::vector<fs::path> corrupt_copies(const fs::path& dir, const std::string& name) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(name + ".corrupt-", 0) == 0) out.push_back(e.path());
  }
  return out;
}

}  // namespace

TEST(CoreSupervisor, FirstStartWithAnEmptyHome) {
  TempDir home;
  // Must come before the supervisor, which is built without options here and so finds its data
  // directory through HOME. Being declared after the directory, the guard is also destroyed before
  // it.
  quorvel::test::HomeGuard guard(home.path());
  LogCapture cap({kTarget, "quorvel_core::mcp::registry"});
  CoreSupervisor sup(ex());
  EXPECT_EQ(sup.data_dir, home.path() / ".quorvel");
  EXPECT_FALSE(fs::exists(sup.data_dir));  // created by the first save, not here
  EXPECT_EQ(cap.matching({"INFO quorvel_core::app::supervisor: 프로필 0개 로드 완료"}).size(), 1u);
  EXPECT_EQ(cap.matching({"INFO quorvel_core::app::supervisor: 로컬 프로필 0개 로드 완료"}).size(), 1u);
  EXPECT_EQ(cap.matching({"INFO quorvel_core::app::supervisor: 게이트웨이 0개 로드 완료"}).size(), 1u);
  EXPECT_EQ(cap.matching({"INFO quorvel_core::app::supervisor: MCP 서버 설정 0개 로드 완료"}).size(), 1u);
  EXPECT_TRUE(sup.profile_store.list().empty());

  // The nine built-in configurations, registered in order, none started.
  auto registered = cap.matching({"INFO quorvel_core::mcp::registry: MCP 서버 등록"});
  ASSERT_EQ(registered.size(), kBuiltinIds.size());
  for (size_t i = 0; i < kBuiltinIds.size(); ++i) {
    EXPECT_NE(registered[i].find("server_id=" + kBuiltinIds[i]), std::string::npos) << registered[i];
  }
  auto configs = registry_configs(sup);
  EXPECT_EQ(configs.size(), kBuiltinIds.size());
  for (const auto& id : kBuiltinIds) {
    const auto* c = find_config(configs, id);
    ASSERT_NE(c, nullptr) << id;
    // Compares the whole configuration, not just the id, so a default that changes on its way into
    // the registry is caught.
    EXPECT_EQ(*c, *find_config(oauth::OAuthManager::builtin_server_configs(), id));
  }
  // No clients means that registering the nine servers started none of them.
  EXPECT_TRUE((*sup.mcp_registry->try_lock())->clients().empty());
  // Building the OAuth manager creates nothing on disk either.
  EXPECT_FALSE(fs::exists(home.path() / ".quorvel"));
  ASSERT_TRUE(sup.oauth_manager);
  EXPECT_EQ(sup.oauth_manager->status("google").value(), oauth::OAuthStatus::disconnected());
  EXPECT_EQ(sup.event_bus.capacity(), 256u);
}

// A home can come from HOME or from the passwd entry of the user id. The test removes both: it
// picks a user id without an entry and unsets HOME, which leaves "." as the base.
TEST(CoreSupervisor, WithoutAnyHomeTheDataDirectoryIsRelative) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user id without a passwd entry";
  // Any free number will do; the loop moves up from here until getpwuid finds no entry.
  uid_t uid = 54321;
  while (getpwuid(uid) != nullptr) ++uid;
  auto out = quorvel::test::run_as({uid, uid}, [] {
    unsetenv("HOME");
    return app::default_data_dir().string();
  });
  ASSERT_TRUE(out);
  // Compared as text, because the leading "./" is part of the expected result.
  EXPECT_EQ(*out, "./.quorvel");
}

TEST(CoreSupervisor, LoadsStoredRecordsAndCountsThem) {
  TempDir tmp;
  write_text(tmp.path() / "profiles.json",
             R"([{"id":"a","name":"A","host":"h","port":22,"username":"u","auth_type":"password","auto_forwards":[]},
                 {"id":"b","name":"B","host":"h","port":22,"username":"u","auth_type":"password","auto_forwards":[]}])");
  // Both gateways carry the id g1. The log counts the two records read from the file, while the
  // store is keyed by id and ends up with one, the later record named B.
  write_text(tmp.path() / "gateways.json",
             R"([{"id":"g1","name":"A","host":"h","port":22,"auth_type":"password","connection_type":"tcp_proxy"},
                 {"id":"g1","name":"B","host":"h","port":22,"auth_type":"password","connection_type":"proxy_jump"}])");
  LogCapture cap({kTarget});
  CoreSupervisor sup(ex(), options(tmp.path()));
  EXPECT_TRUE(cap.contains("프로필 2개 로드 완료"));
  EXPECT_TRUE(cap.contains("게이트웨이 2개 로드 완료"));
  EXPECT_EQ(sup.profile_store.size(), 2u);
  ASSERT_EQ(sup.gateway_store.size(), 1u);
  EXPECT_EQ(sup.gateway_store.get("g1")->name, "B");
}

TEST(CoreSupervisor, InvalidProfilesFileIsKeptAsideBeforeTheNextSave) {
  TempDir tmp;
  // Valid up to the stray word, so the parse fails after a record has begun. Nothing of the list
  // may be loaded, and the text must survive because it could be the user's sole copy.
  const std::string original = R"([{"id":"a","name":"my only copy", oops]])";
  write_text(tmp.path() / "profiles.json", original);
  // The load warning comes from the supervisor and the message about moving the file from the
  // persistence layer, so both targets are captured.
  LogCapture cap({kTarget, "quorvel_core::persistence"});
  CoreSupervisor sup(ex(), options(tmp.path()));
  auto warn = cap.matching({"WARN quorvel_core::app::supervisor: 프로필 로드 실패: Deserialization error: "});
  ASSERT_EQ(warn.size(), 1u) << testing::PrintToString(cap.lines());
  EXPECT_TRUE(sup.profile_store.list().empty());
  EXPECT_EQ(read_text(tmp.path() / "profiles.json"), original);  // loading touches nothing

  // The first save after the failed load does two things in order: it moves the unreadable file to
  // a ".corrupt-" name, then writes the new list under the old name.
  ASSERT_TRUE(sup.save_profile(profile("new")));
  auto aside = corrupt_copies(tmp.path(), "profiles.json");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), original);
  EXPECT_EQ(cap.matching({"WARN quorvel_core::persistence: 읽지 못한 저장 파일을 옆으로 옮김"}).size(), 1u);
  EXPECT_NE(read_text(tmp.path() / "profiles.json").find("\"new\""), std::string::npos);

  // Only once: the next save replaces the file it wrote itself.
  ASSERT_TRUE(sup.save_profile(profile("newer")));
  EXPECT_EQ(corrupt_copies(tmp.path(), "profiles.json").size(), 1u);
}

TEST(CoreSupervisor, UnreadableGatewaysAreDebugAndAlsoKeptAside) {
  TempDir tmp;
  // Both files are valid JSON of the wrong shape: an object where a list is expected, and a list
  // whose element is a number instead of a record. Each counts as a deserialization error, logged
  // at DEBUG where profiles.json gets WARN.
  write_text(tmp.path() / "gateways.json", "{}");
  write_text(tmp.path() / "local-profiles.json", "[1]");
  LogCapture cap({kTarget});
  CoreSupervisor sup(ex(), options(tmp.path()));
  EXPECT_EQ(cap.matching({"DEBUG quorvel_core::app::supervisor: 게이트웨이 로드 실패 (신규 설치): Deserialization error: "}).size(), 1u);
  EXPECT_EQ(cap.matching({"DEBUG quorvel_core::app::supervisor: 로컬 프로필 로드 실패 (신규 설치): Deserialization error: "}).size(), 1u);
  session::GatewayProfile g;
  g.id = "g";
  // Saving gateways moves aside gateways.json alone; each file waits for a save of its own list.
  ASSERT_TRUE(sup.save_gateway(g));
  ASSERT_EQ(corrupt_copies(tmp.path(), "gateways.json").size(), 1u);
  EXPECT_EQ(read_text(corrupt_copies(tmp.path(), "gateways.json")[0]), "{}");
  EXPECT_EQ(read_text(tmp.path() / "local-profiles.json"), "[1]");  // not saved yet, untouched
}

TEST(CoreSupervisor, WriteThroughSavesAndRemoves) {
  TempDir tmp;
  const fs::path dir = tmp.path() / ".quorvel";
  CoreSupervisor sup(ex(), options(dir));
  ASSERT_TRUE(sup.save_profile(profile("p1", "first")));
  // The same id again replaces the first record, so one profile named "second" is stored, not two.
  ASSERT_TRUE(sup.save_profile(profile("p1", "second")));
  auto stored = session::kProfilesFile.load(dir);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].name, "second");
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits. The directory, which the save created, must be open to its
  // owner alone, and so must the file in it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "profiles.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Removing an unknown id still rewrites the file.
  fs::remove(dir / "profiles.json");
  // With the file deleted first, its return proves the rewrite. It holds one record because p1 is
  // still in memory and the whole list is written, not just the change.
  ASSERT_TRUE(sup.remove_profile("unknown"));
  EXPECT_EQ(session::kProfilesFile.load(dir).value().size(), 1u);
  ASSERT_TRUE(sup.remove_profile("p1"));
  // Removing the last record leaves an empty list in the file; the file itself is not deleted.
  EXPECT_EQ(read_text(dir / "profiles.json"), "[]");

  session::LocalProfile l;
  l.id = "l1";
  l.name = "bash";
  ASSERT_TRUE(sup.save_local_profile(l));
  EXPECT_EQ(session::kLocalProfilesFile.load(dir).value(), std::vector{l});
  ASSERT_TRUE(sup.remove_local_profile("l1"));
  EXPECT_EQ(read_text(dir / "local-profiles.json"), "[]");
}

TEST(CoreSupervisor, FailedSaveKeepsTheChangeLogsAndReturnsTheText) {
  TempDir tmp;
  // A regular file in the middle of the path makes each write fail with "Not a directory". Unlike
  // a permission failure this also holds for root, so the test does not depend on who runs it.
  write_text(tmp.path() / "blocker", "a file where the data directory should be");
  LogCapture cap({kTarget});
  CoreSupervisor sup(ex(), options(tmp.path() / "blocker" / ".quorvel"));
  auto r = sup.save_profile(profile("p1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "프로필 디스크 저장 실패: IO error: Not a directory");
  EXPECT_EQ(cap.matching({"WARN quorvel_core::app::supervisor: 프로필 디스크 저장 실패: IO error: Not a directory"}).size(), 1u);
  // The change is kept in memory when the disk write fails, so a caller that gets an error must
  // not take it to mean that the profile was rejected.
  ASSERT_NE(sup.profile_store.get("p1"), nullptr);
  EXPECT_EQ(sup.save_gateway(session::GatewayProfile{}).error(), "게이트웨이 디스크 저장 실패: IO error: Not a directory");
  EXPECT_EQ(sup.remove_local_profile("x").error(), "로컬 프로필 디스크 저장 실패: IO error: Not a directory");
}

TEST(CoreSupervisor, SaveIntoAReadOnlyDirectory) {
  TempDir tmp;
  const fs::path dir = tmp.path() / ".quorvel";
  // Permission bits do not stop root, so the supervisor has to run as another user, and the
  // directories and the file are handed to that user first.
  const auto user = quorvel::test::unprivileged_user();
  fs::create_directory(dir);
  write_text(dir / "profiles.json", "[]");
  ASSERT_EQ(::chown(tmp.path().c_str(), user.uid, user.gid), 0);
  ASSERT_EQ(::chown(dir.c_str(), user.uid, user.gid), 0);
  ASSERT_EQ(::chown((dir / "profiles.json").c_str(), user.uid, user.gid), 0);
  // Mode 0500 lets the owner list and enter the directory but not create, rename or remove entries
  // in it. The mode goes back to 0700 before the first assertion on the result, so an early return
  // does not leave a locked directory for TempDir to clean up.
  ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
  auto out = quorvel::test::run_as(user, [&] {
    CoreSupervisor sup(ex(), options(dir));
    auto r = sup.save_profile(profile("p1"));
    // The change stays in memory although the file could not take it.
    return (r ? std::string("saved") : r.error()) + "|" + std::to_string(sup.profile_store.size());
  });
  ::chmod(dir.c_str(), 0700);
  ASSERT_TRUE(out);
  // The part after the bar is the store size: the profile is in memory although the file still
  // reads "[]".
  EXPECT_EQ(*out, "프로필 디스크 저장 실패: IO error: Permission denied|1");
  EXPECT_EQ(read_text(dir / "profiles.json"), "[]");
}

TEST(CoreSupervisor, PortDetectorsAndTokens) {
  TempDir tmp;
  CoreSupervisor sup(ex(), options(tmp.path()));
  // A detector is created on first use of a session id and kept under it. It remembers the ports
  // it has reported, so the second scan of the same text for s1 is empty, while s2 has its own
  // memory and reports 3000 again.
  auto& d = sup.get_port_detector("s1");
  EXPECT_EQ(d.scan("listening on 3000").size(), 1u);
  EXPECT_TRUE(sup.get_port_detector("s1").scan("listening on 3000").empty());  // the same detector
  EXPECT_EQ(sup.get_port_detector("s2").scan("listening on 3000").size(), 1u);
  EXPECT_EQ(sup.port_detectors.size(), 2u);
  const std::string t = CoreSupervisor::generate_session_token();
  EXPECT_EQ(t.size(), 43u);
  EXPECT_NE(t, CoreSupervisor::generate_session_token());
}

TEST(CoreSupervisor, StoredBuiltinConfigurationsWinOverTheDefaults) {
  // Stored built-in configurations that differ from the defaults (fetch: autoStart true;
  // gmail: named "Gmail", autoStart false), and one server of the user's own.
  struct Case {
    std::string stored_id;
    // Used twice: spliced into the stored file, and parsed on its own as the expected value.
    std::string stored_json;
  };
  const std::vector<Case> cases = {
      {"fetch-builtin",
       R"({"id":"fetch-builtin","name":"HTTP Fetch","transport":{"type":"builtin","handler_id":"fetch"},"autoStart":false})"},
      {"gmail-builtin",
       R"({"id":"gmail-builtin","name":"My Gmail","transport":{"type":"builtin","handler_id":"gmail"},"autoStart":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored_id);
    TempDir tmp;
    write_text(tmp.path() / "mcp-servers.json",
               "[" + c.stored_json +
                   R"(,{"id":"mine","name":"Mine","transport":{"type":"stdio"},"command":"my-server"}])");
    LogCapture cap({kTarget, "quorvel_core::mcp::registry"});
    CoreSupervisor sup(ex(), options(tmp.path()));
    EXPECT_TRUE(cap.contains("MCP 서버 설정 2개 로드 완료"));
    auto configs = registry_configs(sup);
    // Nine built-in servers plus "mine" make ten. The stored built-in takes the place of its
    // default, so it adds nothing to the count.
    ASSERT_EQ(configs.size(), kBuiltinIds.size() + 1);
    const auto stored = util::json::read<mcp::types::McpServerConfig>(c.stored_json).value();
    EXPECT_EQ(*find_config(configs, c.stored_id), stored);
    ASSERT_NE(find_config(configs, "mine"), nullptr);
    // The other eight defaults are registered as usual; the stored one is not replaced.
    auto registered = cap.matching({"INFO quorvel_core::mcp::registry: MCP 서버 등록"});
    // Configurations read from the file produce no registration line, so the log shows eight: the
    // nine defaults minus the stored one.
    EXPECT_EQ(registered.size(), kBuiltinIds.size() - 1);
    for (const auto& id : kBuiltinIds) {
      if (id == c.stored_id) continue;
      EXPECT_EQ(*find_config(configs, id), *find_config(oauth::OAuthManager::builtin_server_configs(), id));
    }
    for (const auto& line : registered) EXPECT_EQ(line.find("server_id=" + c.stored_id), std::string::npos);

    // The registry's list goes back to disk as it stands.
    ASSERT_TRUE(sup.persist_mcp_configs(configs));
    // Equality of the whole lists covers the order of the servers as well as their contents.
    auto reread = mcp::types::kServersFile.load(tmp.path());
    ASSERT_TRUE(reread);
    EXPECT_EQ(*reread, configs);
  }
}

TEST(CoreSupervisor, McpServerConfigurationsPersistExactly) {
  TempDir tmp;
  // Compared byte for byte after a load and a save, so the two-space indent, the key order, the
  // missing final newline and the absence of unset optional fields are all part of the
  // expectation.
  const std::string stored = R"([
  {
    "id": "fetch-builtin",
    "name": "HTTP Fetch",
    "transport": {
      "type": "builtin",
      "handler_id": "fetch"
    },
    "autoStart": false
  }
])";
  write_text(tmp.path() / "mcp-servers.json", stored);
  CoreSupervisor sup(ex(), options(tmp.path()));
  auto configs = registry_configs(sup);
  ASSERT_NE(find_config(configs, "fetch-builtin"), nullptr);
  // The call writes exactly the list it is given, not what the registry holds: the eight defaults
  // registered beside this entry do not reach the file.
  ASSERT_TRUE(sup.persist_mcp_configs({*find_config(configs, "fetch-builtin")}));
  EXPECT_EQ(read_text(tmp.path() / "mcp-servers.json"), stored);
  ASSERT_TRUE(sup.persist_mcp_configs({}));
  EXPECT_EQ(read_text(tmp.path() / "mcp-servers.json"), "[]");
}

TEST(CoreSupervisor, UnreadableMcpServersFileIsKeptAsideAndFailedWritesReported) {
  TempDir tmp;
  // Well-formed JSON with an unknown transport type, which fails the load of the whole list.
  write_text(tmp.path() / "mcp-servers.json", R"([{"id":"x","name":"x","transport":{"type":"carrier-pigeon"}}])");
  LogCapture cap({kTarget});
  CoreSupervisor sup(ex(), options(tmp.path()));
  EXPECT_EQ(cap.matching({"DEBUG quorvel_core::app::supervisor: MCP 서버 설정 로드 실패 (신규 설치): Deserialization error: "}).size(), 1u);
  EXPECT_EQ(registry_configs(sup).size(), kBuiltinIds.size());  // only the built-in defaults
  // Even an empty list counts as a save, so the unreadable file is moved aside first.
  ASSERT_TRUE(sup.persist_mcp_configs({}));
  ASSERT_EQ(corrupt_copies(tmp.path(), "mcp-servers.json").size(), 1u);

  write_text(tmp.path() / "blocker", "");
  // Here the data directory itself is a regular file. Construction still succeeds, and the trouble
  // shows up in the result of the write.
  CoreSupervisor blocked(ex(), options(tmp.path() / "blocker"));
  EXPECT_EQ(blocked.persist_mcp_configs({}).error(), "MCP 서버 설정 디스크 저장 실패: IO error: Not a directory");
  EXPECT_TRUE(cap.contains("WARN quorvel_core::app::supervisor: MCP 서버 설정 디스크 저장 실패: IO error: Not a directory"));
}
