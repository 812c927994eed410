// Files, transfers and port forwards of SSH sessions through the test host against the
// loopback sshd: reading, writing and listing on the remote host, uploads into a named or the default directory, downloads into ~/Downloads and
// the refused download paths, cancelling, a forward carrying HTTP until it is closed,
// and the refusals for local and unknown sessions.
#include "fixtures/fake_web_server.hpp"
#include "fixtures/process.hpp"
#include "session_host.hpp"
#include "sshd_suite.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

namespace quorvel::test::sesscmds {
namespace {

namespace fs = std::filesystem;

// curl's exit status and what it printed; 7 is "could not connect".
struct CurlResult {
  // No exit status is negative, so a result that was never filled in matches neither 0 nor 7.
  int status = -1;
  std::string out;
};

// The 20-second cap bounds a forward that accepts the connection but never answers: curl then
// gives up with a status of its own, which fails the check instead of hanging the test.
CurlResult curl(const std::string& url) {
  CurlResult r;
  r.status = run_command({"curl", "-s", "--max-time", "20", url}, "", &r.out);
  return r;
}

// Each test gets its own host, session and temporary directory. The remote host is this same
// machine, so a test can write or read a "remote" file directly and compare it with what the
// session commands report.
class SshTransfers : public SshdSuite {
 protected:
  void SetUp() override {
    SshdSuite::SetUp();
    // GTEST_SKIP in the base SetUp returns only from that function. Without this check the next
    // line would use sshd_, which is null when the suite could not start it.
    if (IsSkipped()) return;
    json id = host_.value("create_session", login_request(sshd_->port()));
    ASSERT_TRUE(id.is_string());
    sid_ = id.get<std::string>();
  }
  void TearDown() override {
    // TearDown runs even after a skipped or failed SetUp, when sid_ is still empty. session_dir()
    // would then name the whole uploads folder, and remove_all would delete the files of every
    // session in it.
    if (!sid_.empty()) fs::remove_all(session_dir());
  }

  // Where uploads that name no directory land: under the remote account's own home.
  fs::path session_dir() const { return Sshd::user_home() / ".quorvel" / "uploads" / sid_; }

  // A directory of this test that the remote account may write into.
  fs::path remote_dir() {
    const passwd* pw = ::getpwnam(Sshd::user().c_str());
    EXPECT_NE(pw, nullptr);
    if (pw != nullptr) {
      // The test process made the directory, and giving it to another account needs privilege. A
      // failed chown is recorded as a failure here, but the path is still returned and the test
      // goes on.
      EXPECT_EQ(::chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    return dir_.path();
  }

  // Waits for an event that has one of `names` and belongs to this transfer. Callers pass the
  // success and the failure name together, so a failed transfer ends the wait and its payload can
  // be printed, rather than the wait running out.
  std::optional<Event> outcome(const std::string& transfer_id, std::initializer_list<const char*> names) {
    return host_.wait_event([&](const Event& e) {
      // The name is compared first because the payload is const here: operator[] of a const json
      // needs the key to exist, and events of other kinds may carry no transfer_id.
      return std::find(names.begin(), names.end(), e.name) != names.end() && e.payload["transfer_id"] == transfer_id;
    });
  }

  // A forward to `remote_port` with a policy that lets the system pick the local port,
  // once the actor reports it bound: its id and the bound port.
  std::pair<json, int> forward_to(uint16_t remote_port, const std::string& policy) {
    json id = host_.value("create_forward", {{"sessionId", sid_},
                                             {"localPort", 0},
                                             {"remoteHost", "127.0.0.1"},
                                             {"remotePort", remote_port},
                                             {"policy", policy}});
    EXPECT_TRUE(id.is_string());
    // Either outcome ends the wait. A bind error is then reported with its payload by the name
    // check below.
    auto created = host_.wait_event([&](const Event& e) {
      return (e.name == "forward:created" || e.name == "forward:error") && e.payload["forward_id"] == id;
    });
    EXPECT_TRUE(created);
    // Port 0 tells the caller that no forward is usable. The tests assert on it before they build
    // a URL, since the EXPECT checks in here do not stop them.
    if (!created) return {id, 0};
    EXPECT_EQ(created->name, "forward:created") << created->payload.dump();
    return {id, created->payload.value("local_port", 0)};
  }

  SessionHost host_;
  TempDir dir_;
  // Stays empty until create_session has answered with an id; TearDown relies on that.
  std::string sid_;
};

TEST_F(SshTransfers, UploadDataIntoANamedDirectoryKeepsOnlyTheLastNameWithoutDots) {
  const fs::path dir = remote_dir();
  struct Case {
    std::string dir_arg;
    std::string filename;
    fs::path lands;
  };
  // The name is cut at the last slash or backslash, then ".." is taken out: "a/b/../c.png" gives
  // "c.png", "up\..\win.txt" gives "win.txt" and "x..y" gives "xy". Slashes at the end of the
  // directory, one or two, still lead to a single separator in the reported path.
  const std::vector<Case> cases{
      {dir.string() + "/", "a/b/../c.png", dir / "c.png"},
      {dir.string() + "//", "x..y", dir / "xy"},
      {dir.string(), "up\\..\\win.txt", dir / "win.txt"},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    const std::string content = "bytes of " + c.filename;
    json id = host_.value("upload_data", {{"sessionId", sid_},
                                          {"data", bytes_of(content)},
                                          {"filename", c.filename},
                                          {"remoteDirPath", c.dir_arg}});
    ASSERT_TRUE(id.is_string()) << c.filename;
    ASSERT_EQ(id.get<std::string>().size(), 36u);
    auto done = outcome(id, {"transfer:completed", "transfer:failed"});
    ASSERT_TRUE(done) << c.filename;
    ASSERT_EQ(done->name, "transfer:completed") << done->payload.dump();
    EXPECT_EQ(done->payload["remote_path"], c.lands.string());
    EXPECT_EQ(done->payload["session_id"], sid_);
    // Reads the file straight from the disk, so the bytes are checked without going through the
    // session's own read command.
    EXPECT_EQ(read_text(c.lands), content) << c.filename;
    ids.push_back(id.get<std::string>());
  }
  // Every transfer's events carry its own id only.
  for (const auto& e : host_.events()) {
    if (!e.name.starts_with("transfer:")) continue;
    EXPECT_NE(std::find(ids.begin(), ids.end(), e.payload["transfer_id"].get<std::string>()), ids.end())
        << e.payload.dump();
  }
  // A set drops duplicates, so equal sizes mean that no two uploads were given the same id.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

TEST_F(SshTransfers, UploadWithoutADirectoryGoesUnderTheSessionsFolderAndDownloadsBack) {
  for (const json& dir_arg : {json(nullptr), json("")}) {
    // "../notes.txt" must lose its parent part, or the file would land beside the session's folder
    // instead of in it.
    json args{{"sessionId", sid_}, {"data", bytes_of("round trip\n")}, {"filename", "../notes.txt"}};
    // The two rounds cover both ways of giving no directory: null leaves the argument out, and ""
    // sends it empty. Both have to end at the same remote path.
    if (!dir_arg.is_null()) args["remoteDirPath"] = dir_arg;
    json id = host_.value("upload_data", args);
    ASSERT_TRUE(id.is_string());
    auto done = outcome(id, {"transfer:completed", "transfer:failed"});
    ASSERT_TRUE(done);
    ASSERT_EQ(done->name, "transfer:completed") << done->payload.dump();
    EXPECT_EQ(done->payload["remote_path"], (session_dir() / "notes.txt").string());
  }

  // The Downloads folder does not exist yet: the download makes it.
  ASSERT_FALSE(fs::exists(host_.home() / "Downloads"));
  // The marker stands twice in the local path, yet the file must land in Downloads/x: the second
  // one may not become a folder of its own.
  json id = host_.value("download_file", {{"sessionId", sid_},
                                          {"remotePath", (session_dir() / "notes.txt").string()},
                                          {"localPath", "__DOWNLOADS__/__DOWNLOADS__/x"}});
  ASSERT_TRUE(id.is_string());
  auto done = outcome(id, {"download:completed", "download:failed"});
  ASSERT_TRUE(done);
  ASSERT_EQ(done->name, "download:completed") << done->payload.dump();
  EXPECT_EQ(done->payload["local_path"], (host_.home() / "Downloads" / "x").string());
  // The reported filename comes from the remote path, "notes.txt", and not from the local name "x"
  // it was saved under.
  EXPECT_EQ(done->payload["filename"], "notes.txt");
  EXPECT_EQ(read_text(host_.home() / "Downloads" / "x"), "round trip\n");
}

TEST_F(SshTransfers, DownloadPathsWithParentsOrRelativeAreRefused) {
  const std::string parent = "잘못된 다운로드 경로입니다: 상위 디렉토리 참조(..)는 허용되지 않습니다";
  // Two rules are covered. ".." is refused anywhere in the text, even inside a plain name such as
  // "name..with.dots". A path without it must be absolute, and that message repeats the path
  // given.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"__DOWNLOADS__/../x", parent},
      {"__DOWNLOADS__/sub/..", parent},
      {"/tmp/name..with.dots", parent},
      {"relative/x", "다운로드 경로는 절대 경로여야 합니다: relative/x"},
      {"x", "다운로드 경로는 절대 경로여야 합니다: x"},
  };
  for (const auto& [local, text] : cases) {
    EXPECT_EQ(host_.error("download_file", {{"sessionId", sid_}, {"remotePath", "/etc/hostname"}, {"localPath", local}}),
              text)
        << local;
  }
  // The refusal is the command's own answer. No transfer was started, so the page sees no event
  // for it, not even a failed one.
  EXPECT_TRUE(host_.events_named("download:completed").empty());
  EXPECT_TRUE(host_.events_named("download:failed").empty());
}

TEST_F(SshTransfers, CancelStopsARunningUploadAndReportsItFailed) {
  // Large enough that the cancel arrives long before the last chunk.
  const fs::path big = dir_.path() / "big.bin";
  { std::ofstream(big, std::ios::binary).put('x'); }
  // Growing the one-byte file to 64 << 20 = 67108864 bytes leaves a hole that reads as zeros, so a
  // large upload costs almost no disk writes.
  fs::resize_file(big, std::uintmax_t{64} << 20);
  json id = host_.value("upload_file", {{"sessionId", sid_}, {"localPath", big.string()}, {"filename", "big.bin"}});
  ASSERT_TRUE(id.is_string());
  // The null answer says only that the request was taken. Whether the upload really stopped shows
  // in the event awaited next.
  EXPECT_TRUE(host_.value("cancel_transfer", {{"transferId", id}}).is_null());
  auto done = outcome(id, {"transfer:completed", "transfer:failed"});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->name, "transfer:failed");
  EXPECT_EQ(done->payload["error"], "전송이 취소되었습니다");
  // Unknown ids change nothing and still answer null.
  EXPECT_TRUE(host_.value("cancel_transfer", {{"transferId", "no-such-transfer"}}).is_null());
}

TEST_F(SshTransfers, UploadFileRefusals) {
  EXPECT_EQ(host_.error("upload_file", {{"sessionId", sid_}, {"localPath", "/no/such/file"}, {"filename", "f"}}),
            "파일을 찾을 수 없습니다: No such file or directory");
  const fs::path f = dir_.path() / "f.txt";
  write_text(f, "x");
  // The local file exists this time, so the unknown session is the only thing left to refuse.
  EXPECT_EQ(host_.error("upload_file", {{"sessionId", "nope"}, {"localPath", f.string()}, {"filename", "f"}}),
            "세션을 찾을 수 없습니다: nope");
  EXPECT_EQ(host_.error("upload_data", {{"sessionId", "nope"}, {"data", json::array()}, {"filename", "f"}}),
            "세션을 찾을 수 없습니다: nope");
  // "/tmp/x" is absolute and has no "..", so it passes the download path rules and the session is
  // what gets refused.
  EXPECT_EQ(host_.error("download_file", {{"sessionId", "nope"}, {"remotePath", "/x"}, {"localPath", "/tmp/x"}}),
            "세션을 찾을 수 없습니다: nope");
}

TEST_F(SshTransfers, FileCommandsWorkOnTheRemoteHost) {
  const fs::path dir = remote_dir();
  // The apostrophe in the name, like the quotes in the content, must reach the remote host as a
  // plain character on writing, listing and reading alike.
  const std::string name = "it's.txt";
  EXPECT_TRUE(host_.value("write_remote_file", {{"sessionId", sid_},
                                                {"remotePath", (dir / name).string()},
                                                {"content", bytes_of("hello 'remote'\n")}})
                  .is_null());
  EXPECT_EQ(read_text(dir / name), "hello 'remote'\n");
  json listing = host_.value("list_directory", {{"sessionId", sid_}, {"path", dir.string()}});
  // The listing has to come before the two large files below are made in the same directory, or it
  // would hold more than one entry.
  ASSERT_EQ(listing["entries"].size(), 1u) << listing.dump();
  EXPECT_EQ(listing["entries"][0]["name"], name);
  // "hello " is 6 bytes, "'remote'" is 8 and the newline is 1, which makes 15.
  EXPECT_EQ(listing["entries"][0]["size"], 15);
  json content = host_.value("read_remote_file", {{"sessionId", sid_}, {"remotePath", (dir / name).string()}});
  EXPECT_EQ(text_of(content["data"]), "hello 'remote'\n");

  const fs::path exact = dir / "exact.bin";
  const fs::path over = dir / "over.bin";
  {
    // Exactly 10 * 1024 * 1024 bytes, the largest size that is accepted. The 'z' added below makes
    // the second file one byte too long, 10485761.
    std::string block(10485760, 'q');
    std::ofstream(exact, std::ios::binary).write(block.data(), static_cast<std::streamsize>(block.size()));
    block += 'z';
    std::ofstream(over, std::ios::binary).write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  // 'q' is byte 113, so the answer holds "113," some ten million times. Searching the raw text
  // avoids building a json value for each byte.
  const std::string raw = host_.call_raw("read_remote_file", {{"sessionId", sid_}, {"remotePath", exact.string()}});
  // 40 MB of JSON, checked as text.
  EXPECT_NE(raw.find(R"("ok":true,"value":{"data":[113,113,)"), std::string::npos) << raw.substr(0, 200);
  // The head was checked above; this checks that the array ends with the same byte and is followed
  // by the full size. On failure only the last 200 characters are printed.
  EXPECT_NE(raw.find(R"(113],"size":10485760,)"), std::string::npos)
      << raw.substr(raw.size() > 200 ? raw.size() - 200 : 0);
  // The SSH road's own wording of the limit.
  EXPECT_EQ(host_.error("read_remote_file", {{"sessionId", sid_}, {"remotePath", over.string()}}),
            "파일이 너무 큽니다: 10485761 바이트 (최대 10485760 바이트)");
}

TEST_F(SshTransfers, ForwardCarriesHttpUntilClosed) {
  FakeWebServer web;
  web.on("GET", "/hello", Reply::text(200, "through the tunnel"));
  auto [id, port] = forward_to(web.port(), "random_ephemeral");
  ASSERT_NE(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/hello";
  CurlResult first = curl(url);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "through the tunnel");

  json listed = host_.value("list_forwards", {{"sessionId", sid_}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  // The list shows the forward as it was asked for: port 0 and status "Requested", although it
  // already carries traffic. The port really bound is known only from the "forward:created" event.
  EXPECT_EQ(listed[0]["local_port"], 0);
  EXPECT_EQ(listed[0]["policy"], "RandomEphemeral");
  EXPECT_EQ(listed[0]["status"], "Requested");

  EXPECT_TRUE(host_.value("close_forward", {{"forwardId", id}}).is_null());
  // The init-capture makes `id`, a structured binding, an ordinary reference that any C++20
  // compiler lets a lambda hold. The wait comes before the next curl, which would otherwise race
  // with the listener's closing.
  ASSERT_TRUE(host_.wait_event([&, &id = id](const Event& e) { return e.name == "forward:closed" && e.payload["forward_id"] == id; }));
  // The listener is gone: the port refuses (curl: could not connect).
  EXPECT_EQ(curl(url).status, 7);
  // A closed forward stays in the list with its new status; closing does not remove the record.
  listed = host_.value("list_forwards");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "Closed");
  EXPECT_TRUE(host_.value("close_forward", {{"forwardId", "no-such-forward"}}).is_null());
  // The session filter does not check that the session exists: an unknown id gives an empty list,
  // not an error.
  EXPECT_EQ(host_.value("list_forwards", {{"sessionId", "other"}}), json::array());
}

TEST_F(SshTransfers, CloseSessionClosesItsForwards) {
  FakeWebServer web;
  web.on("GET", "/", Reply::text(200, "up"));
  auto [id, port] = forward_to(web.port(), "random");
  ASSERT_NE(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_EQ(curl(url).out, "up");
  EXPECT_TRUE(host_.value("close_session", {{"sessionId", sid_}}).is_null());
  // The bridge ends with the session, so no "forward:closed" reaches the page: wait
  // for the port to refuse.
  int status = 0;
  // Up to 200 tries, with 50 ms before each but the first, so the sleeps alone allow about 10
  // seconds. Any status other than 7 means that the port has not refused yet.
  for (int i = 0; i < 200 && status != 7; ++i) {
    if (i > 0) ::usleep(50 * 1000);
    status = curl(url).status;
  }
  EXPECT_EQ(status, 7);
  // The forward's record outlives its session and can still be listed by the closed session's id.
  json listed = host_.value("list_forwards", {{"sessionId", sid_}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "Closed");
}

TEST_F(SshTransfers, ForwardPoliciesAndUnknownSession) {
  struct Case {
    json policy;  // null: absent
    // The policy name the list shows. Matching is case-sensitive, so "EXACT" is not "exact": it
    // falls back to "FallbackNext", as an absent policy does.
    std::string recorded;
    bool keeps_port;  // else 0: the system picks
  };
  // Each forward's bind outcome is not looked at here.
  const std::vector<Case> cases{{"exact", "Exact", true},
                                {"fallback_next", "FallbackNext", true},
                                {"EXACT", "FallbackNext", true},
                                {nullptr, "FallbackNext", true},
                                {"random_ephemeral", "RandomEphemeral", false}};
  for (const auto& c : cases) {
    // Held until the forward listens on it (with SO_REUSEADDR), so no one else takes it.
    const PortHold hold;
    const int port = hold.port();
    json args{{"sessionId", sid_}, {"localPort", port}, {"remoteHost", "127.0.0.1"}, {"remotePort", 9}};
    if (!c.policy.is_null()) args["policy"] = c.policy;
    json id = host_.value("create_forward", args);
    ASSERT_TRUE(id.is_string());
    json listed = host_.value("list_forwards");
    // The list grows by one with each round, so the new forward is looked up by its id and not by
    // its place.
    auto it = std::find_if(listed.begin(), listed.end(), [&](const json& f) { return f["id"] == id; });
    ASSERT_NE(it, listed.end());
    EXPECT_EQ((*it)["policy"], c.recorded) << c.policy;
    // The requested port is kept for each policy but "random_ephemeral", where the list shows 0
    // even though a port was sent.
    EXPECT_EQ((*it)["local_port"], c.keeps_port ? port : 0) << c.policy;
    EXPECT_EQ((*it)["local_host"], "127.0.0.1");
    EXPECT_EQ((*it)["remote_port"], 9);
  }
  EXPECT_EQ(host_.error("create_forward",
                        {{"sessionId", "nope"}, {"localPort", 8080}, {"remoteHost", "h"}, {"remotePort", 80}}),
            "세션을 찾을 수 없습니다: nope");
  EXPECT_EQ(host_.value("list_forwards", {{"sessionId", "nope"}}), json::array());
  // One record for each case above: the refused call for "nope" added none.
  EXPECT_EQ(host_.value("list_forwards").size(), cases.size());
}

TEST(LocalSessionTransfers, AreRefusedAndNothingIsRecorded) {
  SessionHost host;
  // This test uses a host of its own instead of the fixture, because a local session needs no
  // sshd. It therefore runs where the SSH tests are skipped.
  json id = host.value("create_local_session", {{"request", {{"cols", 80}, {"rows", 24}, {"shell_path", "/bin/sh"}}}});
  ASSERT_TRUE(id.is_string());
  const std::string upload = "로컬 세션은 파일 업로드를 지원하지 않습니다 (로컬 파일시스템을 직접 사용하세요)";
  EXPECT_EQ(host.error("upload_file", {{"sessionId", id}, {"localPath", "/etc/hostname"}, {"filename", "h"}}), upload);
  EXPECT_EQ(host.error("upload_data", {{"sessionId", id}, {"data", json::array({1})}, {"filename", "h"}}), upload);
  EXPECT_EQ(host.error("download_file", {{"sessionId", id}, {"remotePath", "/etc/hostname"}, {"localPath", "/tmp/h"}}),
            "로컬 세션은 파일 다운로드를 지원하지 않습니다 (로컬 파일시스템을 직접 사용하세요)");
  EXPECT_EQ(host.error("create_forward",
                       {{"sessionId", id}, {"localPort", 0}, {"remoteHost", "127.0.0.1"}, {"remotePort", 80}}),
            "로컬 세션은 포트 포워딩을 지원하지 않습니다 (포트가 이미 이 컴퓨터에 있습니다)");
  // Nothing was recorded for the refused forward above, so the list is still empty.
  EXPECT_EQ(host.value("list_forwards"), json::array());
  // 70000 is above 65535, the highest port number. The answer is an argument error and not the
  // local-session text, so arguments are checked before the kind of session. rfind with position 0
  // tests only how the message starts, leaving the rest of the wording open.
  EXPECT_EQ(host.error("create_forward",
                       {{"sessionId", id}, {"localPort", 70000}, {"remoteHost", "127.0.0.1"}, {"remotePort", 80}})
                .rfind("invalid args `localPort` for command `create_forward`", 0),
            0u);
}

}  // namespace
}  // namespace quorvel::test::sesscmds
