/*
 * Pins the JSON form of the session, local and gateway profiles by reading texts into records,
 * writing them back and comparing exact strings or error fragments. Reading is strict about types,
 * number ranges, repeated fields and missing required fields, but drops unknown keys and fills in
 * optional ones. A record may also come as an array with its fields in order, provided no element
 * is missing or extra. Writing puts out the full set of keys in a fixed order, with null for
 * absent values, so a minimal input grows when written back.
 */
#include "session/profiles_json.hpp"

#include <gtest/gtest.h>

using namespace quorvel::core::session;
namespace json = quorvel::core::util::json;

namespace {

// Holds just the required keys. The tests depend on what is left out here to see the defaults.
const char* kMinimalProfile =
    R"({"id":"p1","name":"n","host":"h","port":22,"username":"u","auth_type":"password","auto_forwards":[]})";

template <class T>
std::string read_error(const std::string& text) {
  // A text that reads without error gives a marker in place of an error, so a check for an error
  // fails with a readable message.
  auto r = json::read<T>(text);
  return r ? std::string("(read fine)") : r.error();
}

}  // namespace

TEST(ProfileJson, SessionProfileDefaultsAndWritesEveryKey) {
  auto p = json::read<SessionProfile>(kMinimalProfile);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->key_path, std::nullopt);
  EXPECT_FALSE(p->credential_stored);
  EXPECT_EQ(p->gateway_id, std::nullopt);
  EXPECT_EQ(p->last_connected, std::nullopt);
  // An exact string comparison, so the order of the keys is part of the format as well as their
  // names.
  EXPECT_EQ(json::write(*p),
            R"({"id":"p1","name":"n","host":"h","port":22,"username":"u","auth_type":"password","key_path":null,)"
            R"("credential_stored":false,"auto_forwards":[],"gateway_id":null,"last_connected":null})");

  SessionProfile full = *p;
  full.key_path = "~/.ssh/id_ed25519";
  full.credential_stored = true;
  full.auto_forwards = {{8080, "localhost", 80}};
  full.gateway_id = "g1";
  // The largest unsigned 64-bit value. A detour through a signed integer or a double would change
  // it, and the comparison below would fail.
  full.last_connected = 18446744073709551615ull;
  auto back = json::read<SessionProfile>(json::write(full));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, full);
}

TEST(ProfileJson, StrictReadingTable) {
  struct Case {
    std::string text;
    // Only a fragment is matched, so the wording around it may change without breaking the table.
    std::string error;  // "" when the record reads
  };
  // Supplies the required keys except port and auto_forwards, which each case adds. A case that
  // passes "name" again therefore creates a repeated field.
  auto with = [](const std::string& members) {
    return std::string(R"({"id":"p1","name":"n","host":"h","username":"u","auth_type":"key_file",)") + members + "}";
  };
  // The port cases sit on both sides of the 16-bit limits: 0 and 65535 read, -1 and 65536 do not.
  // Leaving out credential_stored is fine, but an explicit null is an error, while key_path,
  // gateway_id and last_connected accept null. The array form of a profile needs 11 elements, so
  // 10 and 12 are both refused; a forwarding rule needs 3.
  const Case cases[] = {
      {with(R"("port":22)"), "missing field `auto_forwards`"},
      {with(R"("port":0,"auto_forwards":[])"), ""},
      {with(R"("port":65535,"auto_forwards":[])"), ""},
      {with(R"("port":65536,"auto_forwards":[])"), "u16"},
      {with(R"("port":-1,"auto_forwards":[])"), "u16"},
      {with(R"("port":22.5,"auto_forwards":[])"), "u16"},
      {with(R"("port":"22","auto_forwards":[])"), "u16"},
      {with(R"("port":22,"auto_forwards":[],"credential_stored":null)"), "expected a boolean"},
      {with(R"("port":22,"auto_forwards":[],"credential_stored":1)"), "expected a boolean"},
      {with(R"("port":22,"auto_forwards":null)"), "invalid type: null"},
      {with(R"("port":22,"auto_forwards":[],"key_path":null,"gateway_id":null,"last_connected":null)"), ""},
      {with(R"("port":22,"auto_forwards":[],"last_connected":-5)"), "u64"},
      {with(R"("port":22,"auto_forwards":[],"name":"again")"), "duplicate field `name`"},
      {with(R"("port":22,"auto_forwards":[{"local_port":1,"remote_host":"x"}])"), "missing field `remote_port`"},
      {with(R"("port":22,"auto_forwards":[[8080,"localhost",80]])"), ""},
      {with(R"("port":22,"auto_forwards":[[8080,"localhost"]])"), "struct AutoForwardRule with 3 elements"},
      {R"(["p1","n","h",22,"u","password",null,false,[],null,null])", ""},
      {R"(["p1","n","h",22,"u","password",null,false,[],null])", "struct SessionProfile with 11 elements"},
      {R"(["p1","n","h",22,"u","password",null,false,[],null,null,1])", "invalid length"},
      {"[]", "struct SessionProfile with 11 elements"},
      {"\"p1\"", "struct SessionProfile"},
  };
  for (const auto& c : cases) {
    auto r = json::read<SessionProfile>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << ": " << r.error();
    }
  }
}

TEST(ProfileJson, UnknownKeysAreDroppedSoAPasswordNeverReachesAFile) {
  std::string text = kMinimalProfile;
  // Position 1 is just behind the opening brace, which is why the inserted text ends with a comma.
  // The nested value checks that an unknown key is skipped whole, however deep it goes.
  text.insert(1, R"("password":"hunter2","extra":{"deep":[1,2,{"x":null}]},)");
  auto p = json::read<SessionProfile>(text);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(json::write(*p).find("hunter2"), std::string::npos);
  EXPECT_EQ(json::write(*p).find("extra"), std::string::npos);
}

TEST(ProfileJson, LocalProfileEnvironment) {
  auto p = json::read<LocalProfile>(R"({"id":"l1","name":"zsh"})");
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->env_overrides.empty());
  EXPECT_EQ(json::write(*p),
            R"({"id":"l1","name":"zsh","shell_path":null,"working_directory":null,"env_overrides":{},"last_connected":null})");
  // Leaving the map out gives an empty one, but null is refused, and so are values that are not
  // strings.
  EXPECT_FALSE(json::read<LocalProfile>(R"({"id":"l1","name":"zsh","env_overrides":null})"));
  EXPECT_FALSE(json::read<LocalProfile>(R"({"id":"l1","name":"zsh","env_overrides":{"A":1}})"));
  auto dup = json::read<LocalProfile>(R"({"id":"l1","name":"zsh","env_overrides":{"A":"1","A":"2"}})");
  ASSERT_TRUE(dup) << dup.error();
  // In this map a repeated key is allowed and the last value wins, in contrast to a repeated field
  // of a record, which is an error.
  EXPECT_EQ(dup->env_overrides, (std::map<std::string, std::string>{{"A", "2"}}));
  auto arr = json::read<LocalProfile>(R"(["l1","zsh","/bin/zsh","/tmp",{"TERM":"xterm"},7])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->shell_path, "/bin/zsh");
  EXPECT_EQ(arr->last_connected, 7u);
  // The array form has no defaults: two elements are too few, although the object form needs only
  // these same two fields.
  EXPECT_NE(read_error<LocalProfile>(R"(["l1","zsh"])").find("struct LocalProfile with 6 elements"), std::string::npos);
}

TEST(ProfileJson, GatewayConnectionType) {
  auto gw = [](const std::string& ct) {
    return R"({"id":"g1","name":"bastion","host":"b","port":22,"auth_type":"password","connection_type":)" + ct + "}";
  };
  auto plain = json::read<GatewayProfile>(gw(R"("proxy_jump")"));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->connection_type, GatewayConnectionType::proxy_jump);
  EXPECT_EQ(plain->username, std::nullopt);
  EXPECT_EQ(json::write(*plain),
            R"({"id":"g1","name":"bastion","host":"b","port":22,"username":null,"auth_type":"password",)"
            R"("key_path":null,"connection_type":"proxy_jump","credential_stored":false,"created_at":null})");
  // A variant may also be written as an object with the variant name as key and null as value.
  // Both forms read to the same value, but writing uses the plain string.
  auto tagged = json::read<GatewayProfile>(gw(R"({"proxy_jump":null})"));
  ASSERT_TRUE(tagged) << tagged.error();
  EXPECT_EQ(tagged->connection_type, GatewayConnectionType::proxy_jump);
  EXPECT_EQ(json::read<GatewayProfile>(gw(R"("tcp_proxy")")).value().connection_type, GatewayConnectionType::tcp_proxy);

  // Variant names match exactly, in case and in the underscore. The error has to name both
  // accepted values.
  for (const char* bad : {R"("TCP_PROXY")", R"("tcp-proxy")"}) {
    const std::string e = read_error<GatewayProfile>(gw(bad));
    EXPECT_NE(e.find("unknown variant"), std::string::npos) << e;
    EXPECT_NE(e.find("tcp_proxy"), std::string::npos) << e;
    EXPECT_NE(e.find("proxy_jump"), std::string::npos) << e;
  }
  // The connection type has no default, unlike credential_stored, which may be left out.
  EXPECT_EQ(read_error<GatewayProfile>(R"({"id":"g1","name":"b","host":"b","port":22,"auth_type":"password"})"),
            "missing field `connection_type`");
}
