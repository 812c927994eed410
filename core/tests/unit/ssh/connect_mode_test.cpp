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
using quorvel::core::ssh::GatewayInput;
using GatewayKind = GatewayInput::Kind;
using quorvel::core::util::Expected;
using quorvel::core::util::SecretString;

// Keychain in memory; a lookup of an account listed in `failing` fails.
class MemoryBackend final : public CredentialBackend {
 public:
  std::map<std::string, std::string> items;
  std::vector<std::string> failing;
  std::vector<std::string> looked_up;
  Expected<std::optional<SecretString>, BackendFailure> lookup(const std::string&, const std::string& account) override {
    looked_up.push_back(account);
    if (std::find(failing.begin(), failing.end(), account) != failing.end()) {
      return quorvel::core::util::unexpected(BackendFailure{BackendFailure::Stage::operation, "locked"});
    }
    auto it = items.find(account);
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
  for (auto id : {std::optional<std::string>(), std::optional<std::string>("missing")}) {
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
    std::string auth_type;
    bool stored;
    std::map<std::string, std::string> items;
    std::vector<std::string> failing;
    std::optional<std::string> user;
    AuthMethod want;
    std::string want_user;
    std::vector<std::string> want_lookups;
  };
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
    EXPECT_EQ(plan.host, "db1");
    EXPECT_EQ(plan.port, 22);
    EXPECT_EQ(plan.username, "alice");
    std::vector<std::string> accounts;
    for (auto& a : backend->looked_up) accounts.push_back(a);
    EXPECT_EQ(accounts, c.want_lookups);
  }
}

}  // namespace
