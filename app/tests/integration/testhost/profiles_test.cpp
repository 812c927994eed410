// The saved-connection commands through the test host, as the connection dialogs call
// them: records in ~/.quorvel and their secrets in the real Secret Service (the session
// bus of scripts/lib/with-keyring).
#include "../../support/test_host.hpp"
#include "support/run_as.hpp"
#include "util/random.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using nlohmann::json;
using Host = quorvel::test::TestHost;
namespace fs = std::filesystem;


std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A reply without "ok" counts as a failure here, through the false default. A missing value and an
// explicit null both come back as null, so comparing with json() means "succeeded with nothing to
// return".
json ok(const json& reply) {
  EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
  return reply.value("value", json());
}

// The default is the opposite of the one in ok(), so a reply lacking the field fails this check as
// well instead of passing for a refusal.
std::string err(const json& reply) {
  EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
  return reply.value("error", std::string());
}

// Passing nullptr for last_connected leaves the key out altogether, which lets a test see how the
// host presents a field it was never sent.
json profile(const std::string& id, const std::string& name, json last_connected) {
  json p = {{"id", id},           {"name", name},         {"host", "h-" + id}, {"port", 22},
            {"username", "u"},    {"auth_type", "password"}, {"auto_forwards", json::array()}};
  if (!last_connected.is_null()) p["last_connected"] = last_connected;
  return p;
}

// Carries every field the gateway tests rely on, created_at included, so that a test can erase or
// spoil one of them and know that the rest is accepted.
json gateway(const std::string& id, const std::string& name) {
  return {{"id", id},         {"name", name},          {"host", "gw"},       {"port", 2222},
          {"auth_type", "key_file"}, {"key_path", "/k"}, {"connection_type", "proxy_jump"}, {"created_at", 7}};
}

// Reduces a list to its ids in the order received, so one comparison checks both membership and
// sorting. A record without an id throws.
std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.at("id").get<std::string>());
  return out;
}

TEST(ProfileCommands, ListsInTheirOrdersAndSavesReplaceWhole) {
  Host host;
  for (const char* cmd : {"list_profiles", "list_local_profiles", "list_gateways"}) {
    EXPECT_EQ(ok(host.call(cmd)), json::array()) << cmd;
  }

  // Saved as 5, none, 9, so the expected list matches neither the order of saving nor the order of
  // the ids.
  for (const auto& p : {profile("p5", "five", 5), profile("pn", "none", nullptr), profile("p9", "nine", 9)}) {
    EXPECT_EQ(ok(host.call("save_profile", {{"profile", p}})), json());
  }
  json listed = ok(host.call("list_profiles"));
  // The latest connection comes first and a record without one comes last: 9, then 5, then none.
  EXPECT_EQ(ids_of(listed), (std::vector<std::string>{"p9", "p5", "pn"}));
  // Field order, absent values as null, the record exactly as it was sent.
  auto raw = host.call_raw("list_profiles");
  // Searched for in the raw line because parsing would lose the field order. key_path,
  // credential_stored, gateway_id and last_connected were not sent, so this also pins the values
  // the host fills in.
  EXPECT_NE(raw.find(R"({"id":"pn","name":"none","host":"h-pn","port":22,"username":"u","auth_type":"password",)"
                     R"("key_path":null,"credential_stored":false,"auto_forwards":[],"gateway_id":null,)"
                     R"("last_connected":null})"),
            std::string::npos)
      << raw;

  // The same id again replaces the record whole.
  json replacement = profile("p5", "renamed", 1);
  replacement["auto_forwards"] = json::array({{{"local_port", 8080}, {"remote_host", "db"}, {"remote_port", 5432}}});
  EXPECT_EQ(ok(host.call("save_profile", {{"profile", replacement}})), json());
  // With last_connected lowered from 5 to 1 the record still sorts between 9 and none, so the
  // order of ids stays the same and only the contents change.
  listed = ok(host.call("list_profiles"));
  ASSERT_EQ(ids_of(listed), (std::vector<std::string>{"p9", "p5", "pn"}));
  EXPECT_EQ(listed[1]["name"], "renamed");
  EXPECT_EQ(listed[1]["auto_forwards"][0]["remote_port"], 5432);
  // Written through to the file, one record per id.
  json on_disk = json::parse(file_text(host.home() / ".quorvel" / "profiles.json"));
  // Three records, not four: the second save of p5 took the place of the first in the file too.
  EXPECT_EQ(on_disk.size(), 3u);

  for (const auto& [id, name] : {std::pair{"g1", "alpha"}, {"g2", "Zulu"}, {"g3", "al"}}) {
    EXPECT_EQ(ok(host.call("save_gateway", {{"gateway", gateway(id, name)}})), json());
  }
  // Gateways are ordered by name, byte by byte: "Zulu" leads because upper-case letters precede
  // lower-case ones, and "al" comes before "alpha" because it is a prefix of it.
  EXPECT_EQ(ids_of(ok(host.call("list_gateways"))), (std::vector<std::string>{"g2", "g3", "g1"}));
  json again = gateway("g1", "alpha");
  // The first save of g1 had created_at 7. Sending the record without it must yield null; a host
  // that merged the new record into the old one would still answer 7.
  again.erase("created_at");
  EXPECT_EQ(ok(host.call("save_gateway", {{"gateway", again}})), json());
  json gateways = ok(host.call("list_gateways"));
  ASSERT_EQ(gateways.size(), 3u);
  // Index 2 is g1, since "alpha" sorts last. The key must be present and null, not left out.
  EXPECT_TRUE(gateways[2].contains("created_at") && gateways[2]["created_at"].is_null()) << gateways[2].dump();

  json local_old = {{"id", "l1"}, {"name", "zsh"}, {"last_connected", 3}};
  json local_new = {{"id", "l2"}, {"name", "bash"}, {"env_overrides", {{"A", "1"}}}, {"last_connected", 4}};
  EXPECT_EQ(ok(host.call("save_local_profile", {{"profile", local_old}})), json());
  EXPECT_EQ(ok(host.call("save_local_profile", {{"profile", local_new}})), json());
  json locals = ok(host.call("list_local_profiles"));
  // Local profiles also come latest first, so l2 with 4 precedes l1 with 3, although l1 was saved
  // earlier.
  EXPECT_EQ(ids_of(locals), (std::vector<std::string>{"l2", "l1"}));
  EXPECT_EQ(locals[0]["env_overrides"], json({{"A", "1"}}));

  // Deleting an id no record has changes nothing and is no error.
  const std::string before = file_text(host.home() / ".quorvel" / "profiles.json");
  EXPECT_EQ(ok(host.call("delete_profile", {{"profileId", "nobody-" + quorvel::core::util::uuid_v4()}})), json());
  // Compared as parsed JSON, so the host may rewrite the file with other spacing as long as the
  // records are the same.
  EXPECT_EQ(json::parse(file_text(host.home() / ".quorvel" / "profiles.json")), json::parse(before));
  EXPECT_EQ(ok(host.call("delete_local_profile", {{"profileId", "l1"}})), json());
  EXPECT_EQ(ids_of(ok(host.call("list_local_profiles"))), (std::vector<std::string>{"l2"}));
  EXPECT_EQ(ok(host.call("delete_gateway", {{"gatewayId", "g2"}})), json());
  EXPECT_EQ(ids_of(ok(host.call("list_gateways"))), (std::vector<std::string>{"g3", "g1"}));
  // Of three gateways only g2 was deleted. Reading the file shows that the deletion reached the
  // disk and not just the list in memory.
  EXPECT_EQ(json::parse(file_text(host.home() / ".quorvel" / "gateways.json")).size(), 2u);
}

// Each case must be refused while the arguments are being read, before a record reaches the store.
// The checks after the loop depend on no case having been accepted, since a single save would
// create the file.
TEST(ProfileCommands, UnreadableRecordsAreRefusedAndChangeNothing) {
  Host host;
  json big_port = profile("p1", "x", 1);
  // A port is an unsigned 16-bit number, so 65535 is the largest and 70000 does not fit.
  big_port["port"] = 70000;
  json no_host = profile("p1", "x", 1);
  no_host.erase("host");
  json bad_mode = gateway("g1", "x");
  bad_mode["connection_type"] = "direct";
  struct Case {
    const char* cmd;
    json args;
    // An empty text means that the exact wording is not fixed: the loop then checks only that the
    // message starts as an argument error and names the command.
    std::string error;
  } cases[] = {
      {"save_profile", {{"profile", big_port}},
       "invalid args `profile` for command `save_profile`: invalid value: integer `70000`, expected u16"},
      {"save_profile", {{"profile", no_host}}, "invalid args `profile` for command `save_profile`: missing field `host`"},
      {"save_profile", json::object(), "command save_profile missing required key profile"},
      {"save_gateway", {{"gateway", bad_mode}}, ""},
      {"delete_profile", {{"profileId", 5}}, ""},
  };
  for (const auto& c : cases) {
    std::string e = err(host.call(c.cmd, c.args));
    if (!c.error.empty()) {
      EXPECT_EQ(e, c.error) << c.cmd;
    } else {
      EXPECT_TRUE(e.starts_with(std::string("invalid args `")) && e.find(c.cmd) != std::string::npos) << e;
    }
  }
  EXPECT_EQ(ok(host.call("list_profiles")), json::array());
  EXPECT_EQ(ok(host.call("list_gateways")), json::array());
  // Stronger than an empty list: a refused save must not even create the file.
  EXPECT_FALSE(fs::exists(host.home() / ".quorvel" / "profiles.json"));
}

// Runs a command line; its standard output and exit status.
std::pair<std::string, int> run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // A shell that could not be started and a command killed by a signal both give -1, which no
  // normal exit status can equal. Only standard output is captured; error output goes wherever the
  // test's own goes.
  if (!p) return {"", -1};
  char buf[256];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Asks the keyring through a separate program, so the tests see what was really stored and not
// what the host remembers. The tests read status 0 as found and 1 as no such entry. The account
// goes between single quotes and so must not contain one.
std::pair<std::string, int> lookup(const std::string& account) {
  return run("secret-tool lookup service quorvel account '" + account + "'");
}

// Shared setup for tests that write to the keyring. Unlike the host's home directory, the keyring
// outlives the host, so entries need an unused id and explicit removal.
class CredentialCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A fatal failure here keeps the test body from running, so a missing bus is reported once
    // with the way to supply it.
    ASSERT_TRUE(bus && *bus) << "needs a session bus with a Secret Service: run under "
                                "dbus-run-session scripts/lib/with-keyring";
    // Fresh ids per run, so runs sharing a keyring never see each other's items.
    id_ = "t-" + quorvel::core::util::uuid_v4();
  }
  void TearDown() override {
    // Clears both kinds under the profile account and the gateway account, whichever the test
    // used, so a test that stopped halfway leaves nothing behind. Clearing an absent entry does no
    // harm because the status is ignored.
    for (const char* suffix : {":password", ":passphrase"}) {
      run("secret-tool clear service quorvel account '" + id_ + suffix + "'");
      run("secret-tool clear service quorvel account 'gateway_" + id_ + suffix + "'");
    }
  }
  std::string id_;
};

TEST_F(CredentialCommands, GatewaySecretsLiveUnderTheGatewayAccount) {
  Host host;
  // The trailing space and the non-ASCII letters show whether the secret is trimmed or re-encoded
  // on its way to the keyring and back.
  const std::string secret = "pass phrase 비밀 ";
  EXPECT_EQ(ok(host.call("store_gateway_credential", {{"gatewayId", id_}, {"kind", "passphrase"}, {"secret", secret}})),
            json());
  EXPECT_EQ(lookup("gateway_" + id_ + ":passphrase"), std::make_pair(secret, 0));
  // Profiles use "<id>:<kind>" and gateways "gateway_<id>:<kind>", so equal ids in the two stores
  // must not share an entry.
  EXPECT_EQ(lookup(id_ + ":passphrase").second, 1) << "a profile with the same id has no entry";
  EXPECT_EQ(ok(host.call("get_gateway_credential", {{"gatewayId", id_}, {"kind", "passphrase"}})), json(secret));
  // A kind that was never stored is answered with null and is not an error.
  EXPECT_EQ(ok(host.call("get_gateway_credential", {{"gatewayId", id_}, {"kind", "password"}})), json());

  // A secret another program put in the keychain under the same account is read back.
  run("printf 'from-tool' | secret-tool store --label=x service quorvel account 'gateway_" + id_ + ":password'");
  EXPECT_EQ(ok(host.call("get_gateway_credential", {{"gatewayId", id_}, {"kind", "password"}})), json("from-tool"));

  EXPECT_EQ(ok(host.call("save_gateway", {{"gateway", gateway(id_, "gw")}})), json());
  EXPECT_EQ(ok(host.call("delete_gateway", {{"gatewayId", id_}})), json());
  // Deleting the gateway clears both kinds, including the password that the host did not store
  // itself.
  EXPECT_EQ(lookup("gateway_" + id_ + ":passphrase").second, 1);
  EXPECT_EQ(lookup("gateway_" + id_ + ":password").second, 1);
  EXPECT_EQ(ok(host.call("get_gateway_credential", {{"gatewayId", id_}, {"kind", "passphrase"}})), json());
  // Read after all the commands have been answered, so it covers storing, reading and deleting.
  // Neither the secret nor the id may appear in the log.
  EXPECT_EQ(host.stderr_text().find("비밀"), std::string::npos);
  EXPECT_EQ(host.stderr_text().find(id_), std::string::npos);
}

TEST_F(CredentialCommands, ProfileSecretsAndTheirDeletion) {
  Host host;
  // No profile with this id exists: stored all the same, the empty text included.
  EXPECT_EQ(ok(host.call("store_profile_credential", {{"profileId", id_}, {"kind", "password"}, {"secret", ""}})), json());
  // An empty secret must come back as empty text, which differs from the null given for an entry
  // that does not exist.
  EXPECT_EQ(ok(host.call("get_profile_credential", {{"profileId", id_}, {"kind", "password"}})), json(""));
  EXPECT_EQ(ok(host.call("store_profile_credential", {{"profileId", id_}, {"kind", "password"}, {"secret", " pw "}})),
            json());
  EXPECT_EQ(ok(host.call("store_profile_credential", {{"profileId", id_}, {"kind", "passphrase"}, {"secret", "kp"}})),
            json());
  // The second store under the same account replaces the empty secret, and the spaces on both
  // sides are kept.
  EXPECT_EQ(lookup(id_ + ":password"), std::make_pair(std::string(" pw "), 0));
  EXPECT_EQ(ok(host.call("get_profile_credential", {{"profileId", id_}, {"kind", "passphrase"}})), json("kp"));

  // delete_local_profile never touches the keychain, even for the same id.
  EXPECT_EQ(ok(host.call("delete_local_profile", {{"profileId", id_}})), json());
  EXPECT_EQ(lookup(id_ + ":password").second, 0);

  EXPECT_EQ(ok(host.call("delete_profile_credential", {{"profileId", id_}})), json());
  // The command takes no kind, so one call has to remove the password and the passphrase together.
  EXPECT_EQ(lookup(id_ + ":password").second, 1);
  EXPECT_EQ(lookup(id_ + ":passphrase").second, 1);
  EXPECT_EQ(ok(host.call("delete_profile_credential", {{"profileId", id_}})), json()) << "nothing left: still null";

  // delete_profile takes the record and its entries.
  EXPECT_EQ(ok(host.call("save_profile", {{"profile", profile(id_, "p", 1)}})), json());
  // The keyring was emptied above, so an entry is stored again; without it the lookup after
  // delete_profile would prove nothing.
  EXPECT_EQ(ok(host.call("store_profile_credential", {{"profileId", id_}, {"kind", "passphrase"}, {"secret", "kp"}})),
            json());
  EXPECT_EQ(ok(host.call("delete_profile", {{"profileId", id_}})), json());
  EXPECT_EQ(ok(host.call("list_profiles")), json::array());
  EXPECT_EQ(lookup(id_ + ":passphrase").second, 1);
}

// Kinds are matched exactly. The inputs differ from the valid ones only in case, surrounding white
// space or a trailing newline, or are some other word or empty, and each must be named unchanged
// in the error.
TEST_F(CredentialCommands, UnknownKindIsRefusedBeforeTheKeychain) {
  Host host;
  struct Case {
    const char* cmd;
    json args;
  } cases[] = {
      {"store_profile_credential", {{"profileId", id_}, {"kind", "Password"}, {"secret", "s"}}},
      {"store_gateway_credential", {{"gatewayId", id_}, {"kind", "Password"}, {"secret", "s"}}},
      {"get_profile_credential", {{"profileId", id_}, {"kind", "Password"}}},
      {"get_gateway_credential", {{"gatewayId", id_}, {"kind", "Password"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(err(host.call(c.cmd, c.args)), "알 수 없는 자격증명 종류: Password") << c.cmd;
  for (const char* kind : {" password", "passphrase\n", "key", ""}) {
    EXPECT_EQ(err(host.call("store_profile_credential", {{"profileId", id_}, {"kind", kind}, {"secret", "s"}})),
              std::string("알 수 없는 자격증명 종류: ") + kind);
  }
  // Looks under the correctly spelled accounts, where a host that quietly normalised "Password" or
  // " password" would have left the secret.
  for (const std::string& account : {id_ + ":password", id_ + ":passphrase", "gateway_" + id_ + ":password"}) {
    EXPECT_EQ(lookup(account).second, 1) << account;
  }
}

// A failed write is answered as an error, yet the record stays in the running host's list. The
// test checks the reply, the list in memory, the file and the log, because each could go wrong
// without the others.
TEST(ProfileCommands, SaveIntoAReadOnlyDataDirectoryAnswersTheErrorAndKeepsTheChange) {
  const auto user = quorvel::test::unprivileged_user();
  Host host(Host::Options{.env = {{"QUORVEL_LOG", "warn"}, {"NO_COLOR", "1"}}, .user = user});
  const fs::path dir = host.home() / ".quorvel";
  fs::create_directory(dir);
  { std::ofstream(dir / "profiles.json") << "[]"; }
  // Both the directory and the file are handed to the host's user, so that the refusal comes from
  // the mode bits alone and not from foreign ownership.
  ASSERT_EQ(::chown(dir.c_str(), user.uid, user.gid), 0);
  ASSERT_EQ(::chown((dir / "profiles.json").c_str(), user.uid, user.gid), 0);
  // Set last, after the file is in place. Mode 0500 lets the owner enter and read the directory
  // but not create, rename or remove anything in it.
  ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);

  EXPECT_EQ(err(host.call("save_profile", {{"profile", profile("p1", "one", 1)}})),
            "프로필 디스크 저장 실패: IO error: Permission denied");
  EXPECT_EQ(err(host.call("save_gateway", {{"gateway", gateway("g1", "gw")}})),
            "게이트웨이 디스크 저장 실패: IO error: Permission denied");
  // Kept in memory until the process ends; the file keeps what it had.
  EXPECT_EQ(ids_of(ok(host.call("list_profiles"))), std::vector<std::string>{"p1"});
  // The gateway store behaves like the profile store: its save was refused too, and the record is
  // listed all the same.
  EXPECT_EQ(ids_of(ok(host.call("list_gateways"))), std::vector<std::string>{"g1"});
  EXPECT_EQ(file_text(dir / "profiles.json"), "[]");
  host.close_stdin();
  // End of input is the signal to finish, and the failed saves must not turn into a failing exit
  // status. Waiting also means that the log is complete when it is read below.
  EXPECT_EQ(host.wait_exit(), 0);
  ::chmod(dir.c_str(), 0700);
  EXPECT_NE(host.stderr_text().find("프로필 디스크 저장 실패: IO error: Permission denied"), std::string::npos)
      << host.stderr_text();
}

}  // namespace
