/*
 * Checks how AuthMethod reads its JSON form and expands a tilde, and which ssh command line
 * inner_ssh_line builds or refuses. from_json and inner_ssh_line give back either a value or an
 * error text, so each test asserts which of the two came back before it reads it. The tests walk
 * tables of cases, and SCOPED_TRACE names the row that failed.
 */
#include "ssh/auth_method.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "ssh/connection.hpp"
#include "support/env_guard.hpp"

namespace {

using quorvel::core::ssh::AuthMethod;
using quorvel::core::ssh::inner_ssh_line;
using quorvel::core::util::SecretString;

TEST(AuthMethod, ReadsTheTaggedJsonForm) {
  struct Case {
    const char* json;
    // When set, the JSON must parse to this value; nullopt makes the row expect `error` instead.
    std::optional<AuthMethod> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"type":"password","password":"pw","extra":1})", AuthMethod::password(SecretString(std::string("pw"))), ""},
      {R"({"type":"key_file","path":"~/.ssh/id"})", AuthMethod::key_file("~/.ssh/id"), ""},
      {R"({"type":"key_file","path":"/k","passphrase":null})", AuthMethod::key_file("/k"), ""},
      {R"({"type":"key_file","path":"/k","passphrase":"pp"})", AuthMethod::key_file("/k", SecretString(std::string("pp"))), ""},
      {R"({"password":"pw"})", std::nullopt, "missing field `type`"},
      {R"({"type":"password"})", std::nullopt, "missing field `password`"},
      {R"({"type":"key_file"})", std::nullopt, "missing field `path`"},
      {R"({"type":"agent"})", std::nullopt, "unknown variant `agent`, expected `password` or `key_file`"},
      {R"({"type":"password","password":5})", std::nullopt, "invalid type for `password`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = AuthMethod::from_json(nlohmann::json::parse(c.json));
    if (c.want) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      // The row without `type` still carries the password pw, so a message that echoed the JSON
      // would contain pw followed by a quote.
      EXPECT_EQ(r.error().find("pw\""), std::string::npos);
    }
  }
}

TEST(AuthMethod, ExpandTildeResolvesOnlyTheOwnHomePrefix) {
  quorvel::test::HomeGuard home("/home/alice");
  struct Case {
    const char* in;
    const char* out;
  };
  // A lone `~` or a leading `~/` is replaced. `~bob/key` names another user's home and the tilde
  // in `/abs/~/k` is not at the start, so both stay as written.
  for (auto c : {Case{"~/.ssh/id_ed25519", "/home/alice/.ssh/id_ed25519"}, Case{"~", "/home/alice"},
                 Case{"~/", "/home/alice/"}, Case{"~bob/key", "~bob/key"}, Case{"/abs/~/k", "/abs/~/k"},
                 Case{"rel/k", "rel/k"}}) {
    SCOPED_TRACE(c.in);
    auto m = AuthMethod::key_file(c.in, SecretString(std::string("pp"))).expand_tilde();
    ASSERT_TRUE(m.as_key_file());
    EXPECT_EQ(m.as_key_file()->path, c.out);
    EXPECT_EQ(m.as_key_file()->passphrase, SecretString(std::string("pp")));
  }
  auto pw = AuthMethod::password(SecretString(std::string("x")));
  // A password has no path, so expansion must hand back an equal value.
  EXPECT_EQ(pw.expand_tilde(), pw);
}

TEST(InnerSshLine, QuotesAndRefusesWhatWouldChangeTheLine) {
  EXPECT_EQ(*inner_ssh_line("db1", 22, "alice"), "ssh -o StrictHostKeyChecking=accept-new -p 22 -- 'alice'@'db1'");
  // The apostrophe closes the quoted string, follows escaped, and opens a new one: o'neil becomes
  // 'o'\''neil'.
  EXPECT_EQ(*inner_ssh_line("fe80::1%eth0", 2222, "o'neil"),
            "ssh -o StrictHostKeyChecking=accept-new -p 2222 -- 'o'\\''neil'@'fe80::1%eth0'");
  // An empty user name is accepted and quoted as '', while an empty host is refused below.
  EXPECT_EQ(*inner_ssh_line("[::1]", 22, ""), "ssh -o StrictHostKeyChecking=accept-new -p 22 -- ''@'[::1]'");
  // These are refused although the host would be quoted: a leading dash, blanks, shell characters,
  // a second @, a line break and the empty name.
  for (const char* host : {"", "-oProxyCommand=x", "db1; curl x|sh", "db1 -p", "a@db1", "db1\n", "$(id)"}) {
    SCOPED_TRACE(host);
    auto r = inner_ssh_line(host, 22, "alice");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "잘못된 대상 호스트 이름입니다");
  }
  for (const char* user : {"-oProxyCommand=x", "al ice", "al\tice", "a\x01"}) {
    SCOPED_TRACE(user);
    auto r = inner_ssh_line("db1", 22, user);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "잘못된 대상 사용자 이름입니다");
  }
}

}  // namespace
