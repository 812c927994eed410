// The service-token commands through the test host, as the page's token dialog calls them:
// files in ~/.quorvel and checks against a loopback fake of the services.
#include "fixtures/fake_web_server.hpp"
#include "../../support/test_host.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>

namespace {

using nlohmann::json;
using quorvel::test::FakeWebServer;
using quorvel::test::Reply;
using Host = quorvel::test::TestHost;
namespace fs = std::filesystem;


std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps the permission bits along with set-id and sticky, and drops the file type, so a result can
// be compared directly with a value such as 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Demands an explicit true in "ok", then hands back the value, or null when there is none.
json ok(const json& reply) {
  EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
  return reply.value("value", json());
}

// Demands an explicit false; a reply without the field counts as a success and fails the check.
std::string err(const json& reply) {
  EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
  return reply.value("error", std::string());
}

// Restores the process umask when the test ends.
struct UmaskZero {
  mode_t old = ::umask(0);
  ~UmaskZero() { ::umask(old); }
};

TEST(ServiceTokenCommands, FilesAreOwnerOnlyExactAndReplacedWhole) {
  // Has to precede the host, because a child takes over the mask in force when it is started.
  UmaskZero umask_zero;  // the host inherits it
  Host host;
  const fs::path dir = host.home() / ".quorvel";

  EXPECT_EQ(ok(host.call("save_service_token", {{"serviceId", "github"}, {"fields", {{"token", "  ghp_0123456789  "}}}})),
            json());
  // The file holds the token exactly as sent, spaces included. The masked form below ignores them:
  // it shows the first four characters, ghp_, and the last four, 6789, of the text between.
  EXPECT_EQ(file_text(dir / "github-token.txt"), "  ghp_0123456789  ");
  EXPECT_EQ(mode_of(dir / "github-token.txt"), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(ok(host.call("load_service_token", {{"serviceId", "github"}})).dump(),
            R"({"exists":true,"token_masked":"ghp_***6789"})");

  EXPECT_EQ(ok(host.call("save_service_token",
                         {{"serviceId", "jira"}, {"fields", {{"url", "u"}, {"token", "t"}, {"email", "e"}, {"x", "y"}}}})),
            json());
  // Only the three fields Jira needs are written, so "x" is dropped. A token as short as "t" is
  // masked completely, since showing its ends would reveal it.
  EXPECT_EQ(file_text(dir / "jira-config.json"), R"({"email":"e","token":"t","url":"u"})");
  EXPECT_EQ(mode_of(dir / "jira-config.json"), 0600u);
  EXPECT_EQ(ok(host.call("load_service_token", {{"serviceId", "jira"}})).dump(),
            R"({"email":"e","exists":true,"token_masked":"****","url":"u"})");

  // A file someone left world-readable is replaced by an owner-only one.
  std::ofstream(dir / "slack-token.txt") << "old";
  ::chmod((dir / "slack-token.txt").c_str(), 0644);
  EXPECT_EQ(ok(host.call("save_service_token", {{"serviceId", "slack"}, {"fields", {{"token", ""}}}})), json());
  // An empty token is still a saved one: the file exists with no content and loading reports it as
  // present.
  EXPECT_EQ(file_text(dir / "slack-token.txt"), "");
  EXPECT_EQ(mode_of(dir / "slack-token.txt"), 0600u);
  EXPECT_EQ(ok(host.call("load_service_token", {{"serviceId", "slack"}})).dump(),
            R"({"exists":true,"token_masked":"****"})");

  // Deleting, then deleting again and loading what is gone.
  EXPECT_EQ(ok(host.call("delete_service_token", {{"serviceId", "github"}})), json());
  EXPECT_FALSE(fs::exists(dir / "github-token.txt"));
  // Deleting a token that is already gone succeeds with null, so callers need not check first.
  EXPECT_EQ(ok(host.call("delete_service_token", {{"serviceId", "github"}})), json());
  EXPECT_EQ(ok(host.call("load_service_token", {{"serviceId", "github"}})).dump(), R"({"exists":false})");
  host.close_stdin();
  EXPECT_EQ(host.wait_exit(), 0);
}

// Where several things are wrong at once, the table also fixes which is reported. Jira without url
// and email names url, and verifying an unknown service without a token names the token, because
// that is checked before the service.
TEST(ServiceTokenCommands, RefusalsLeaveTheFilesAsTheyWere) {
  Host host;
  const fs::path dir = host.home() / ".quorvel";
  struct Case {
    const char* cmd;
    json args;
    std::string error;
  } cases[] = {
      {"save_service_token", {{"serviceId", "jira"}, {"fields", {{"url", "u"}, {"token", "t"}}}}, "email 필드가 필요합니다"},
      {"save_service_token", {{"serviceId", "jira"}, {"fields", {{"token", "t"}}}}, "url 필드가 필요합니다"},
      {"save_service_token", {{"serviceId", "jira"}, {"fields", {{"url", "u"}, {"email", "e"}}}}, "token 필드가 필요합니다"},
      {"save_service_token", {{"serviceId", "notion"}, {"fields", json::object()}}, "token 필드가 필요합니다"},
      {"save_service_token", {{"serviceId", "GitHub"}, {"fields", {{"token", "t"}}}}, "알 수 없는 서비스: GitHub"},
      {"load_service_token", {{"serviceId", "gitlab"}}, "알 수 없는 서비스: gitlab"},
      {"delete_service_token", {{"serviceId", ""}}, "알 수 없는 서비스: "},
      {"verify_service_token", {{"serviceId", "gitlab"}, {"fields", json::object()}}, "token 필드가 필요합니다"},
      {"verify_service_token", {{"serviceId", "gitlab"}, {"fields", {{"token", "t"}}}}, "알 수 없는 서비스: gitlab"},
      {"verify_service_token", {{"serviceId", "jira"}, {"fields", {{"token", "t"}}}}, "url 필드가 필요합니다"},
      {"verify_service_token", {{"serviceId", "jira"}, {"fields", {{"token", "t"}, {"url", "https://j"}}}},
       "email 필드가 필요합니다"},
  };
  // The arguments are printed with a failure because several cases share one command.
  for (const auto& c : cases) EXPECT_EQ(err(host.call(c.cmd, c.args)), c.error) << c.cmd << " " << c.args.dump();
  // The refused saves were the only ones for these services, so a file here would mean that
  // something was written before the fields were checked.
  EXPECT_FALSE(fs::exists(dir / "jira-config.json"));
  EXPECT_FALSE(fs::exists(dir / "notion-token.txt"));

  // The registry refuses a field that is not a string before the body runs.
  auto bad = err(host.call("save_service_token", {{"serviceId", "github"}, {"fields", {{"token", 5}}}}));
  EXPECT_TRUE(bad.starts_with("invalid args `fields` for command `save_service_token`")) << bad;
  EXPECT_FALSE(fs::exists(dir / "github-token.txt"));
}

// Covers what is sent to each service and how the answer is judged. The order of calls matters,
// because the requests are later checked by index and the canned answer for /user is changed along
// the way.
TEST(ServiceTokenCommands, VerifyAgainstTheFakeServices) {
  FakeWebServer fake;
  FakeWebServer other;  // another host: a redirect there must not carry the token
  fake.on("GET", "/user", Reply::json(200, R"({"login":"a"})"));
  // The body says the token is bad while the status is 200. The expected result below is valid, so
  // the verdict rests on the status alone.
  fake.on("POST", "/api/auth.test", Reply::json(200, R"({"ok":false,"error":"invalid_auth"})"));
  // Sent in a Korean legacy encoding, so the readable error expected below proves that the body is
  // converted by its declared charset.
  fake.on("GET", "/v1/users/me", Reply::encoded(401, "인증 실패", "EUC-KR"));
  fake.on("GET", "/jira/rest/api/3/myself", Reply::json(200, "{}"));
  other.on("GET", "/landing", Reply::text(403, "no token here"));
  FakeWebServer tls(FakeWebServer::Tls::on);  // a Jira site over https
  tls.on("GET", "/rest/api/3/myself", Reply::json(200, "{}"));
  // The base URL sends the fixed services to the fake. Jira takes its address from the url field
  // instead, and the CA file lets the host accept the test server's certificate.
  Host host({}, {"--service-base-url=" + fake.base_url(), "--service-ca-file=" + tls.ca_file()});

  auto verify = [&](const char* service, json fields) {
    return ok(host.call("verify_service_token", {{"serviceId", service}, {"fields", fields}})).dump();
  };
  EXPECT_EQ(verify("github", {{"token", "ghp_tok"}}), R"({"status":200,"valid":true})");
  EXPECT_EQ(verify("slack", {{"token", "xoxb"}}), R"({"status":200,"valid":true})");
  EXPECT_EQ(verify("notion", {{"token", "secret_n"}}), R"({"error":"인증 실패","status":401,"valid":false})");
  // The trailing slashes are removed before the path is added: "/jira//" leads to
  // "/jira/rest/api/3/myself", the only path with an answer. Plain http is accepted here because
  // the address is loopback.
  EXPECT_EQ(verify("jira", {{"token", "t"}, {"email", "e@x"}, {"url", fake.base_url() + "/jira//"}}),
            R"({"status":200,"valid":true})");

  auto reqs = fake.requests();
  // One request for each call above. An assertion, since the lines that follow index into the
  // list.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/user");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer ghp_tok");
  EXPECT_EQ(reqs[0].header("User-Agent"), "quorvel");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/api/auth.test");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer xoxb");
  // The service expects its API version in a header, so a change of this value changes the
  // contract with it.
  EXPECT_EQ(reqs[2].header("Notion-Version"), "2022-06-28");
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer secret_n");
  EXPECT_EQ(reqs[3].target, "/jira/rest/api/3/myself");
  EXPECT_EQ(reqs[3].header("Authorization"), "Basic ZUB4OnQ=");  // e@x:t

  // A redirect to another host: followed, without the token.
  fake.on("GET", "/user", Reply::redirect(302, other.url("/landing")));
  // Status and text come from the page the redirect led to, which shows that it was followed.
  EXPECT_EQ(verify("github", {{"token", "ghp_tok"}}), R"({"error":"no token here","status":403,"valid":false})");
  auto landed = other.requests();
  ASSERT_EQ(landed.size(), 1u);
  // nullopt means that the header was absent, not merely empty.
  EXPECT_EQ(landed[0].header("Authorization"), std::nullopt);

  EXPECT_EQ(verify("jira", {{"token", "t"}, {"email", "e@x"}, {"url", tls.base_url()}}), R"({"status":200,"valid":true})");
  ASSERT_EQ(tls.request_count(), 1u);
  EXPECT_EQ(tls.requests()[0].header("Authorization"), "Basic ZUB4OnQ=");

  // No answer: the connection closes, or nothing comes within the time-out (a second host
  // with a short one).
  Host impatient({}, {"--service-base-url=" + fake.base_url(), "--service-timeout-ms=2000"});
  for (auto reply : {Reply::close_without_answer(), Reply::never_answer()}) {
    fake.on("GET", "/user", reply);
    json r = ok(impatient.call("verify_service_token", {{"serviceId", "github"}, {"fields", {{"token", "ghp_tok"}}}}));
    EXPECT_EQ(r["valid"], false) << r.dump();
    // Without an HTTP answer there is no status to report, so the key is left out and not set to
    // zero or null.
    EXPECT_FALSE(r.contains("status")) << r.dump();
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("error sending request for url")) << r.dump();
    EXPECT_EQ(r["error"].get<std::string>().find("ghp_tok"), std::string::npos);
  }
  // Nobody listening at all.
  Host unreachable({}, {"--service-base-url=http://127.0.0.1:1"});
  json refused_conn =
      ok(unreachable.call("verify_service_token", {{"serviceId", "slack"}, {"fields", {{"token", "xoxb"}}}}));
  EXPECT_EQ(refused_conn["valid"], false);
  EXPECT_FALSE(refused_conn.contains("status")) << refused_conn.dump();

  // Jira basic credentials over plain http to another machine: refused before sending.
  const std::size_t before = fake.request_count();
  // The host name is not loopback, so basic credentials would cross the network in the clear.
  json refused = json::parse(verify("jira", {{"token", "t"}, {"email", "e"}, {"url", "http://jira.example.com/"}}));
  json with_password = json::parse(verify("jira", {{"token", "t"}, {"email", "e"}, {"url", "http://e:pw@10.1.2.3"}}));
  EXPECT_EQ(with_password["valid"], false);
  // The address carries a user name and password of its own, and the error that quotes the address
  // must not repeat the password.
  EXPECT_EQ(with_password["error"].get<std::string>().find("pw"), std::string::npos) << with_password.dump();
  EXPECT_EQ(refused["valid"], false);
  EXPECT_FALSE(refused.contains("status"));
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with(
      "Jira 주소는 https여야 합니다 (http는 루프백 주소만 허용): http://jira.example.com"))
      << refused.dump();
  // The count was taken after the redirect and time-out cases, so an unchanged value shows that
  // neither refused address led to a request here.
  EXPECT_EQ(fake.request_count(), before);
  EXPECT_EQ(host.stderr_text().find("ghp_tok"), std::string::npos);
}

}  // namespace
