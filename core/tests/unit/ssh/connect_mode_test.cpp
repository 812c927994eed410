/*
 * Checks the two steps between a connect request and a connection. choose_connect_mode combines
 * the request, an optional gateway and the credential store into a ConnectPlan; route_of turns a
 * plan into the endpoint to dial, the endpoint whose host key counts, the login and, for a jump
 * host, the ssh line to the target. MemoryBackend sits behind the CredentialStore and records
 * lookups, so a test sees which secrets were asked for as well as which were used. The tests share
 * the names db1, alice, bastion and jump, which keeps the target's values apart from the
 * gateway's.
 */
#include "ssh/connect_mode.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using quorvel::core::credential::BackendFailure;
using quorvel::core::credential::CredentialBackend;
using quorvel::core::credential::CredentialStore;
using quorvel::core::ssh::AuthMethod;
using quorvel::core::ssh::choose_connect_mode;
using quorvel::core::ssh::ConnectPlan;
using quorvel::core::ssh::ConnectRequest;
using quorvel::core::ssh::ConnectRoute;
using quorvel::core::ssh::GatewayInput;
using quorvel::core::ssh::route_of;
using GatewayKind = GatewayInput::Kind;
using quorvel::core::util::Expected;
using quorvel::core::util::SecretString;

// Keychain in memory; a lookup of an account listed in `failing` fails.
class MemoryBackend final : public CredentialBackend {
 public:
  // Keyed by account alone; the first string argument of the calls below is ignored.
  std::map<std::string, std::string> items;
  std::vector<std::string> failing;
  // Accounts in call order. lookup records them before it decides, so failures and misses are
  // listed too.
  std::vector<std::string> looked_up;
  Expected<std::optional<SecretString>, BackendFailure> lookup(const std::string&, const std::string& account) override {
    looked_up.push_back(account);
    // A listed account fails even when `items` holds a secret for it, which is how the "lookup
    // fails" row gets an error despite a stored gw-pw.
    if (std::find(failing.begin(), failing.end(), account) != failing.end()) {
      return quorvel::core::util::unexpected(BackendFailure{BackendFailure::Stage::operation, "locked"});
    }
    auto it = items.find(account);
    // An absent account is a successful lookup with an empty optional, distinct from the failure
    // above.
    if (it == items.end()) return std::optional<SecretString>();
    return std::optional<SecretString>(SecretString(it->second));
  }
  Expected<void, BackendFailure> store(const std::string&, const std::string& account,
                                       const SecretString& s) override {
    items[account] = s.expose();
    return {};
  }
  Expected<void, BackendFailure> clear(const std::string&, const std::string& account) override {
    items.erase(account);
    return {};
  }
};

// Only the gateway id varies. The password alice-pw differs from the gateway secrets in the tests,
// so a plan that mixed up the two logins would not compare equal.
ConnectRequest request(std::optional<std::string> gateway_id) {
  ConnectRequest r;
  r.host = "db1";
  r.port = 22;
  r.username = "alice";
  r.auth = AuthMethod::password(SecretString(std::string("alice-pw")));
  r.cols = 120;
  r.rows = 40;
  r.gateway_id = std::move(gateway_id);
  return r;
}

// The id g1 is part of the account names looked up, as in gateway_g1:password. key_path is filled
// in for password gateways too, so the tests show that auth_type picks the method, not the
// presence of a path.
GatewayInput gateway(GatewayKind kind, std::string auth_type, bool stored, std::optional<std::string> user = "jump") {
  GatewayInput g;
  g.id = "g1";
  g.host = "bastion";
  g.port = 2200;
  g.username = std::move(user);
  g.auth_type = std::move(auth_type);
  g.key_path = "~/.ssh/jump";
  g.kind = kind;
  g.credential_stored = stored;
  return g;
}

TEST(ConnectMode, NoGatewayOrUnknownGatewayConnectsDirectly) {
  // An id whose gateway was not found is treated like no id at all: the plan falls back to a
  // direct connection instead of failing.
  for (auto id : {std::optional<std::string>(), std::optional<std::string>("missing")}) {
    // The credential store is null here, so a direct plan must be made without using one.
    auto plan = choose_connect_mode(request(id), std::nullopt, nullptr);
    EXPECT_EQ(plan.mode, ConnectPlan::Mode::direct);
    EXPECT_EQ(plan.host, "db1");
    EXPECT_EQ(plan.port, 22);
    EXPECT_EQ(plan.username, "alice");
    EXPECT_EQ(plan.auth, request(id).auth);
    EXPECT_EQ(plan.cols, 120u);
    EXPECT_EQ(plan.rows, 40u);
  }
}

TEST(ConnectMode, TcpProxyKeepsTheRequestsLogin) {
  auto backend = std::make_shared<MemoryBackend>();
  CredentialStore creds(backend);
  // The gateway claims a stored password, yet none may be looked up: a TCP relay takes no login,
  // and the SSH login stays the request's.
  auto plan = choose_connect_mode(request("g1"), gateway(GatewayKind::tcp_proxy, "password", true), &creds);
  EXPECT_EQ(plan.mode, ConnectPlan::Mode::tcp_proxy);
  EXPECT_EQ(plan.gateway_host, "bastion");
  EXPECT_EQ(plan.gateway_port, 2200);
  EXPECT_EQ(plan.host, "db1");
  EXPECT_EQ(plan.username, "alice");
  EXPECT_EQ(plan.auth, request("g1").auth);
  EXPECT_TRUE(backend->looked_up.empty());
}

TEST(ConnectMode, ProxyJumpLogsInWithTheGatewaysSecret) {
  struct Case {
    const char* name;
    // "key_file" selects the key; the other values in the table, even "anything", mean a password.
    std::string auth_type;
    // When false no lookup happens, even if the backend holds the secret, as the second row shows.
    bool stored;
    std::map<std::string, std::string> items;
    std::vector<std::string> failing;
    std::optional<std::string> user;
    AuthMethod want;
    std::string want_user;
    std::vector<std::string> want_lookups;
  };
  // A missing secret or a failed lookup does not fail the plan. A password gateway then gets an
  // empty password, and a key gateway gets its key without a passphrase. A missing user name
  // becomes an empty string.
  const std::vector<Case> cases = {
      {"password stored", "password", true, {{"gateway_g1:password", "gw-pw"}}, {}, "jump",
       AuthMethod::password(SecretString(std::string("gw-pw"))), "jump", {"gateway_g1:password"}},
      {"not stored: empty password, no lookup", "password", false, {{"gateway_g1:password", "gw-pw"}}, {}, "jump",
       AuthMethod::password(SecretString()), "jump", {}},
      {"stored but missing", "anything", true, {}, {}, "jump", AuthMethod::password(SecretString()), "jump",
       {"gateway_g1:password"}},
      {"lookup fails", "password", true, {{"gateway_g1:password", "gw-pw"}}, {"gateway_g1:password"}, "jump",
       AuthMethod::password(SecretString()), "jump", {"gateway_g1:password"}},
      {"key with passphrase", "key_file", true, {{"gateway_g1:passphrase", "pp"}}, {}, "jump",
       AuthMethod::key_file("~/.ssh/jump", SecretString(std::string("pp"))), "jump", {"gateway_g1:passphrase"}},
      {"key, passphrase item missing", "key_file", true, {}, {}, "jump", AuthMethod::key_file("~/.ssh/jump"), "jump",
       {"gateway_g1:passphrase"}},
      {"no user name", "password", false, {}, {}, std::nullopt, AuthMethod::password(SecretString()), "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh backend per row keeps the lookups of one case out of the next.
    auto backend = std::make_shared<MemoryBackend>();
    backend->items = c.items;
    backend->failing = c.failing;
    CredentialStore creds(backend);
    auto plan = choose_connect_mode(request("g1"), gateway(GatewayKind::proxy_jump, c.auth_type, c.stored, c.user),
                                    &creds);
    EXPECT_EQ(plan.mode, ConnectPlan::Mode::proxy_jump);
    EXPECT_EQ(plan.gateway_host, "bastion");
    EXPECT_EQ(plan.gateway_port, 2200);
    EXPECT_EQ(plan.gateway_username, c.want_user);
    ASSERT_TRUE(plan.gateway_auth);
    EXPECT_EQ(*plan.gateway_auth, c.want);
    // The target's host, port and user stay in the plan because route_of builds the inner ssh line
    // from them.
    EXPECT_EQ(plan.host, "db1");
    EXPECT_EQ(plan.port, 22);
    EXPECT_EQ(plan.username, "alice");
    std::vector<std::string> accounts;
    for (auto& a : backend->looked_up) accounts.push_back(a);
    EXPECT_EQ(accounts, c.want_lookups);
  }
}

// The route each mode dials, whose host key it checks and who logs in there.
TEST(ConnectMode, RouteOfEachMode) {
  // The two methods differ, so comparing route->auth shows whose login was taken.
  const auto user_pw = AuthMethod::password(SecretString(std::string("alice-pw")));
  const auto gw_key = AuthMethod::key_file("~/.ssh/jump", SecretString(std::string("pp")));
  // Fills in every field used here whatever the mode is, so route_of has to choose by mode and not
  // by which fields happen to be set.
  auto plan = [&](ConnectPlan::Mode mode) {
    ConnectPlan p;
    p.mode = mode;
    p.gateway_host = "bastion";
    p.gateway_port = 2200;
    p.gateway_username = "jump";
    p.gateway_auth = gw_key;
    p.host = "db1";
    p.port = 22;
    p.username = "alice";
    p.auth = user_pw;
    p.cols = 120;
    p.rows = 40;
    return p;
  };
  using E = ConnectRoute::Endpoint;
  struct Case {
    const char* name;
    ConnectPlan::Mode mode;
    E dial;
    E key;
    // Names the endpoint that is dialled: db1:22 for a direct plan, the gateway for the other two.
    std::string refused;
    std::string user;
    AuthMethod auth;
    std::optional<std::string> inner_line;
  };
  // Both gateway modes dial bastion:2200 but differ in where SSH ends. Through tcp_proxy the
  // session is with db1, so db1's key and alice's login count. With proxy_jump the session is with
  // bastion, so its key and jump's login count, and db1 is reached by the inner line.
  const std::vector<Case> cases = {
      {"direct", ConnectPlan::Mode::direct, {"db1", 22}, {"db1", 22}, "db1:22", "alice", user_pw, std::nullopt},
      {"tcp_proxy: TCP to the relay, the target's key and login", ConnectPlan::Mode::tcp_proxy, {"bastion", 2200},
       {"db1", 22}, "게이트웨이 bastion:2200 연결 실패", "alice", user_pw, std::nullopt},
      {"proxy_jump: the gateway's key and login, the inner line to the target", ConnectPlan::Mode::proxy_jump,
       {"bastion", 2200}, {"bastion", 2200}, "게이트웨이 bastion:2200 연결 실패", "jump", gw_key,
       "ssh -o StrictHostKeyChecking=accept-new -p 22 -- 'alice'@'db1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto route = route_of(plan(c.mode));
    ASSERT_TRUE(route) << route.error().display();
    EXPECT_EQ(route->dial, c.dial);
    EXPECT_EQ(route->key, c.key);
    EXPECT_EQ(route->refused, c.refused);
    EXPECT_EQ(route->username, c.user);
    EXPECT_EQ(route->auth, c.auth);
    EXPECT_EQ(route->inner_line, c.inner_line);
    EXPECT_EQ(route->through_jump_host(), c.mode == ConnectPlan::Mode::proxy_jump);
    EXPECT_EQ(route->cols, 120u);
    EXPECT_EQ(route->rows, 40u);
  }
}

// A plan that lacks its mode's login method, or whose jump target would change the
// inner line, fails before anything is dialled.
TEST(ConnectMode, RouteOfRefusesAnIncompletePlan) {
  // The part up to the first colon is what display() puts before a Protocol error. The rows with a
  // bad host or user carry the same prefix, followed by inner_ssh_line's own text.
  const std::string no_method = "SSH 프로토콜 오류: internal error: connect plan without an authentication method";
  struct Case {
    const char* name;
    ConnectPlan::Mode mode;
    // The two flags choose which login methods the plan gets, independently of the mode.
    bool auth;
    bool gateway_auth;
    std::string host;
    std::string user;
    std::string want;
  };
  // The login that is present never stands in for the one that is needed: tcp_proxy fails with
  // only the gateway's login, and proxy_jump fails with only the target's.
  const std::vector<Case> cases = {
      {"direct without the login", ConnectPlan::Mode::direct, false, true, "db1", "alice", no_method},
      {"tcp_proxy with only the gateway's login", ConnectPlan::Mode::tcp_proxy, false, true, "db1", "alice",
       no_method},
      {"proxy_jump without the gateway's login", ConnectPlan::Mode::proxy_jump, true, false, "db1", "alice",
       no_method},
      {"proxy_jump to a host with a shell separator", ConnectPlan::Mode::proxy_jump, true, true, "db1;touch /tmp/x",
       "alice", "SSH 프로토콜 오류: 잘못된 대상 호스트 이름입니다"},
      {"proxy_jump as a user that reads as an option", ConnectPlan::Mode::proxy_jump, true, true, "db1",
       "-oProxyCommand=x", "SSH 프로토콜 오류: 잘못된 대상 사용자 이름입니다"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectPlan p;
    p.mode = c.mode;
    p.gateway_host = "bastion";
    p.gateway_port = 2200;
    p.host = c.host;
    p.port = 22;
    p.username = c.user;
    if (c.auth) p.auth = AuthMethod::password(SecretString(std::string("pw")));
    if (c.gateway_auth) p.gateway_auth = AuthMethod::password(SecretString(std::string("gw")));
    auto route = route_of(std::move(p));
    ASSERT_FALSE(route);
    EXPECT_EQ(route.error().kind(), quorvel::core::ssh::SshError::Kind::Protocol);
    EXPECT_EQ(route.error().display(), c.want);
  }
}

}  // namespace
