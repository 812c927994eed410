// The self-updater against a loopback https manifest server, with files signed by
// minisign itself (keys made for each test run).
#include "main/updater.hpp"

#include "fixtures/fake_web_server.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace quorvel::app::shell::updater;
using quorvel::test::FakeWebServer;
using quorvel::test::Reply;
using quorvel::test::read_text;
using quorvel::test::write_text;
using Json = nlohmann::json;

// The absolute path serves both the existence check in SetUp and the shell commands below, so PATH
// plays no part.
constexpr const char* kMinisign = "/usr/bin/minisign";
const std::string kOldProgram = "old program\n";

// ASSERT_EQ returns only from this function: a failed command marks the test as failed, yet the
// caller goes on with files that may be missing. The command's output is discarded, so the message
// shows just the command text.
void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

struct Key {
  fs::path pub, sec;
  // The setting is Base64 over the text of the whole public key file, not only over its key line.
  std::string setting() const { return quorvel::core::util::base64_encode(read_text(pub)); }
};

Key make_key(const fs::path& dir, const std::string& name) {
  Key k{dir / (name + ".pub"), dir / (name + ".key")};
  // -W makes a key without a password, so neither this command nor the later signing stops at a
  // prompt.
  run(std::string(kMinisign) + " -G -W -p '" + k.pub.string() + "' -s '" + k.sec.string() + "'");
  return k;
}

// The Base64 of the signature file minisign writes for `content`.
std::string sign(const Key& key, const fs::path& dir, const std::string& content) {
  // Each call reuses this file name and its .minisig, so the signature is read back and returned
  // before another call can overwrite it.
  const fs::path file = dir / "to-sign";
  write_text(file, content);
  // The -t text becomes the trusted comment; the forged-comment case searches for exactly these
  // words, so change both together.
  run(std::string(kMinisign) + " -S -s '" + key.sec.string() + "' -m '" + file.string() + "' -t 'quorvel test'");
  return quorvel::core::util::base64_encode(read_text(fs::path(file.string() + ".minisig")));
}

std::string new_program() {
  std::string body;
  // The size is tested before each append, so the body ends on a whole line and passes 300000
  // bytes by less than one line. The content is the same on every call.
  for (int i = 0; body.size() < 300000; ++i) body += "new program line " + std::to_string(i) + "\n";
  return body;
}

// GoogleTest builds a new fixture for each test, so each starts with its own directory, release
// key and old program. The usual path is serve, then check with settings(), then
// download_and_install, which is judged by what `installed` holds afterwards.
class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running.
    ASSERT_TRUE(fs::exists(kMinisign)) << "minisign is needed (scripts/apt-packages.txt)";
    key = make_key(dir.path(), "release");
    // The program gets a directory of its own, apart from the keys and signed files, so tests can
    // count its entries to find leftovers of an install.
    installed = dir.path() / "bin" / "quorvel";
    fs::create_directories(installed.parent_path());
    // The mode is set explicitly after the write, whatever the umask, because the install test
    // expects 0755 on the new file too.
    write_text(installed, kOldProgram);
    ::chmod(installed.c_str(), 0755);
  }

  // A working baseline: tests copy it and spoil or tighten single values, so a refusal can be
  // traced to that change.
  Settings settings(const FakeWebServer& server) const {
    Settings s;
    s.endpoints = {server.url("/quorvel/latest.json")};
    s.pubkey = key.setting();
    s.current_version = "0.2.13";
    s.installed = installed;
    if (!server.ca_file().empty()) s.ca_file = server.ca_file();
    return s;
  }

  void serve(FakeWebServer& server, const std::string& version, const std::string& file_url,
             const std::string& signature) {
    // The JSON library reads a brace list as an object when every element is a pair that starts
    // with a string. The second platform entry is a decoy: picking it would give a URL the tests
    // do not expect.
    Json manifest = {{"version", version},
                     {"notes", "고친 것들\n- 하나"},
                     {"pub_date", "2026-12-01T00:00:00Z"},
                     {"platforms", {{"linux-x86_64", {{"signature", signature}, {"url", file_url}}},
                                    {"darwin-aarch64", {{"signature", "x"}, {"url", "https://example.invalid/m"}}}}}};
    server.on("GET", "/quorvel/latest.json", Reply::json(200, manifest.dump()));
  }

  quorvel::test::TempDir dir;
  Key key;
  fs::path installed;
};

TEST(UpdaterVersions, CompareInSemverOrder) {
  struct Case {
    const char *a, *b;
    int sign;
  };
  // Numeric parts compare as numbers, so 0.2.9 is below 0.2.13 and beta.2 below beta.10. A
  // pre-release sorts below its release, a numeric identifier below a word, and build metadata
  // does not count.
  const Case cases[] = {
      {"0.2.14", "0.2.13", 1},  {"0.2.13", "0.2.13", 0}, {"0.2.9", "0.2.13", -1}, {"1.0.0", "0.99.99", 1},
      {"v0.3.0", "0.2.13", 1},  {"0.3.0-beta.1", "0.3.0", -1}, {"0.3.0-beta.2", "0.3.0-beta.10", -1},
      {"0.3.0-alpha", "0.3.0-alpha.1", -1}, {"0.3.0-1", "0.3.0-alpha", -1}, {"0.3.0+build.7", "0.3.0", 0},
  };
  for (const auto& c : cases) {
    auto got = compare_versions(c.a, c.b);
    ASSERT_TRUE(got) << c.a << " vs " << c.b << ": " << got.error();
    // Only the sign of the result matters: a result of 5 becomes 1 - 0 = 1, and -5 becomes 0 - 1 =
    // -1.
    EXPECT_EQ((*got > 0) - (*got < 0), c.sign) << c.a << " vs " << c.b;
  }
  for (const char* bad : {"", "1.2", "1.2.3.4", "a.b.c", "1.2.3-", "1..3", "1.2.3-a..b"}) {
    EXPECT_FALSE(compare_versions(bad, "1.0.0")) << '"' << bad << '"';
  }
}

TEST_F(Updater, OffersOnlyANewerVersion) {
  FakeWebServer server(FakeWebServer::Tls::on);
  struct Case {
    const char* version;
    bool offered;
  };
  for (const Case c : {Case{"0.2.14", true}, Case{"0.2.13", false}, Case{"0.2.9", false}, Case{"v1.0.0", true}}) {
    serve(server, c.version, server.url("/files/quorvel"), "sig");
    auto got = check(settings(server));
    // The result has two layers: the outer one says whether the check worked, the inner one
    // whether there is an update. An equal or older version is a success with an empty inner
    // value.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->has_value(), c.offered) << c.version;
    if (c.offered) {
      EXPECT_EQ((*got)->version, c.version);
      EXPECT_EQ((*got)->current_version, "0.2.13");
      EXPECT_EQ((*got)->notes, "고친 것들\n- 하나");
      EXPECT_EQ((*got)->url, server.url("/files/quorvel"));
    }
  }
}

TEST_F(Updater, NoEndpointOrNoKeyMeansNoUpdateAndNoRequest) {
  FakeWebServer server(FakeWebServer::Tls::on);
  // Version 9.0.0 would be offered if the manifest were read, so an empty answer must come from
  // the missing setting.
  serve(server, "9.0.0", server.url("/files/quorvel"), "sig");
  auto no_endpoint = settings(server);
  no_endpoint.endpoints.clear();
  auto no_key = settings(server);
  no_key.pubkey.clear();
  for (const auto& s : {no_endpoint, no_key}) {
    auto got = check(s);
    ASSERT_TRUE(got) << got.error();
    EXPECT_FALSE(got->has_value());
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Updater, InstallsASignedFileWithProgressThatAddsUp) {
  FakeWebServer server(FakeWebServer::Tls::on);
  const std::string body = new_program();
  server.on("GET", "/files/quorvel", Reply::text(200, body, "application/octet-stream"));
  serve(server, "0.3.0", server.url("/files/quorvel"), sign(key, dir.path(), body));
  auto offered = check(settings(server));
  ASSERT_TRUE(offered && *offered) << (offered ? "no update" : offered.error());

  std::vector<Json> events;
  auto installed_ok = download_and_install(settings(server), **offered, [&](const Json& e) { events.push_back(e); });
  ASSERT_TRUE(installed_ok) << installed_ok.error();

  // The least possible sequence is Started, one Progress and Finished.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["event"], "Started");
  EXPECT_EQ(events.front()["data"]["contentLength"], body.size());
  EXPECT_EQ(events.back(), Json({{"event", "Finished"}}));
  std::size_t sum = 0;
  // The bounds skip the first and last events, leaving only Progress; their chunk lengths are
  // sizes of single chunks, not running totals, so they must add up to the body.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i]["event"], "Progress");
    sum += events[i]["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(sum, body.size());
  EXPECT_GT(events.size(), 3u) << "a 300 kB file comes in more than one chunk";

  EXPECT_EQ(read_text(installed), body);
  struct stat st {};
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so the comparison also
  // fails if one of those were set.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Nothing left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(installed.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(Updater, BadFilesLeaveTheInstalledProgramUntouched) {
  FakeWebServer server(FakeWebServer::Tls::on);
  FakeWebServer plain;
  const std::string body = new_program();
  const Key other = make_key(dir.path(), "other");
  const std::string good_sig = sign(key, dir.path(), body);
  // The trusted comment changed after signing.
  std::string forged = quorvel::core::util::base64_decode(good_sig).value();
  // The replacement has the same 12 characters, and the signature lines stay as they were. The
  // signature over the file therefore still matches, and only the one that covers the trusted
  // comment can fail.
  forged.replace(forged.find("quorvel test"), 12, "quorvel TEST");

  std::string tampered = body;
  // Flipping one bit keeps the length, so the size cannot give the change away.
  tampered[1000] ^= 1;
  server.on("GET", "/files/quorvel", Reply::text(200, body, "application/octet-stream"));
  server.on("GET", "/files/tampered", Reply::text(200, tampered, "application/octet-stream"));
  plain.on("GET", "/files/quorvel", Reply::text(200, body, "application/octet-stream"));

  struct Case {
    const char* what;
    std::string url, signature, error_part;
  };
  // Each case spoils one thing, and its error part names the check expected to stop it, so a
  // refusal for another reason fails the test.
  const std::vector<Case> cases = {
      {"tampered file", server.url("/files/tampered"), good_sig, "서명이 맞지 않습니다"},
      {"other key", server.url("/files/quorvel"), sign(other, dir.path(), body), "키 ID"},
      {"forged trusted comment", server.url("/files/quorvel"), quorvel::core::util::base64_encode(forged), "신뢰 주석"},
      {"file over http", plain.url("/files/quorvel"), good_sig, "https"},
      {"missing file", server.url("/files/none"), good_sig, "404"},
  };
  for (const auto& c : cases) {
    // The update is built by hand, without check, so that even the plain http URL reaches the
    // download step.
    Update u{"0.3.0", "0.2.13", std::nullopt, std::nullopt, c.url, c.signature};
    auto got = download_and_install(settings(server), u, [](const Json&) {});
    ASSERT_FALSE(got) << c.what;
    EXPECT_NE(got.error().find(c.error_part), std::string::npos) << c.what << ": " << got.error();
    EXPECT_EQ(read_text(installed), kOldProgram) << c.what;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(installed.parent_path()), fs::directory_iterator()), 1);
}

// What the download sends and where it stops: its own User-Agent, redirects over https
// only, the size limit, the time limit.
TEST_F(Updater, DownloadKeepsToItsLimits) {
  FakeWebServer server(FakeWebServer::Tls::on);
  FakeWebServer plain;
  const std::string body = new_program();
  const std::string good_sig = sign(key, dir.path(), body);
  server.on("GET", "/files/quorvel", Reply::text(200, body, "application/octet-stream"));
  server.on("GET", "/files/moved", Reply::redirect(302, "/files/quorvel"));
  server.on("GET", "/files/to-plain", Reply::redirect(302, plain.url("/files/quorvel")));
  server.on("GET", "/files/silent", Reply::never_answer());
  plain.on("GET", "/files/quorvel", Reply::text(200, body, "application/octet-stream"));

  struct Case {
    const char* what;
    std::string path;
    std::size_t max_bytes;
    std::chrono::milliseconds timeout;
    std::string error_start;  // empty: installed
  };
  // The successful case must stay last: it replaces the installed program, while the others expect
  // the old one. The first and last cases also fix the limit as inclusive: body.size() - 1 is
  // refused, body.size() is accepted.
  const std::vector<Case> cases = {
      {"one byte over the limit", "/files/quorvel", body.size() - 1, std::chrono::minutes(1),
       "업데이트 응답이 너무 큽니다: " + server.url("/files/quorvel")},
      {"redirect to plain http", "/files/to-plain", body.size(), std::chrono::minutes(1),
       "업데이트 서버에 연결할 수 없습니다: "},
      {"silent server", "/files/silent", body.size(), std::chrono::milliseconds(1500),
       "업데이트 서버에 연결할 수 없습니다: "},
      {"redirect over https, at the limit", "/files/moved", body.size(), std::chrono::minutes(1), ""},
  };
  for (const auto& c : cases) {
    Settings s = settings(server);
    s.max_download_bytes = c.max_bytes;
    s.timeout = c.timeout;
    Update u{"0.3.0", "0.2.13", std::nullopt, std::nullopt, server.url(c.path), good_sig};
    const auto started = std::chrono::steady_clock::now();
    auto got = download_and_install(s, u, [](const Json&) {});
    // The silent server should end after its 1.5 seconds; the wide margin allows for slow machines
    // and still catches a timeout that is ignored.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.what;
    if (c.error_start.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_EQ(read_text(installed), body) << c.what;
      continue;
    }
    ASSERT_FALSE(got) << c.what;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(got.error().rfind(c.error_start, 0), 0u) << c.what << ": " << got.error();
    EXPECT_EQ(read_text(installed), kOldProgram) << c.what;
  }
  // The plain server has the file ready, so a count of zero shows the redirect was refused before
  // any request reached it.
  EXPECT_EQ(plain.request_count(), 0u);
  const auto first = server.requests().at(0);
  // The version in the User-Agent is current_version from the settings, not the one being
  // downloaded.
  EXPECT_EQ(first.header("User-Agent"), "quorvel-updater/0.2.13");
  EXPECT_EQ(first.header("Accept"), "*/*");
}

TEST_F(Updater, ManifestOnlyOverTrustedHttps) {
  FakeWebServer plain;
  // The file URL is https here, so only the manifest's own address can cause the refusal.
  serve(plain, "0.3.0", "https://127.0.0.1:1/files/quorvel", "sig");
  auto over_http = check(settings(plain));
  ASSERT_FALSE(over_http);
  EXPECT_NE(over_http.error().find("https"), std::string::npos) << over_http.error();

  FakeWebServer tls(FakeWebServer::Tls::on);
  serve(tls, "0.3.0", "https://127.0.0.1:1/files/quorvel", "sig");
  auto untrusted = settings(tls);
  untrusted.ca_file.reset();  // the system's trust store does not know the test CA
  EXPECT_FALSE(check(untrusted));

  // A manifest that points the download at plain http is refused at the check.
  serve(tls, "0.3.0", plain.url("/files/quorvel"), "sig");
  auto http_file = check(settings(tls));
  ASSERT_FALSE(http_file);
  EXPECT_NE(http_file.error().find("https"), std::string::npos) << http_file.error();
  EXPECT_EQ(plain.request_count(), 0u);  // nothing at all goes out over plain http
}

}  // namespace
