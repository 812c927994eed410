// SshConnection against real OpenSSH servers on loopback.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixtures/sshd.hpp"
#include "fixtures/sshd_test.hpp"
#include "integration/ssh/ssh_test_util.hpp"
#include "ssh/connection.hpp"
#include "support/log_capture.hpp"
#include "support/process_probe.hpp"
#include "support/run_as.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quorvel::test::ssh_names;

// What one connect attempt gave: the error text, or the verdict and the output of a
// command run over an exec channel of the new connection.
struct Outcome {
  // error and kind are set together when the connect fails, and then verdict stays empty and
  // exec_output blank. After a successful connect it is the other way round, and a failure to open
  // or read the channel is reported inside exec_output.
  std::optional<std::string> error;
  std::optional<SshError::Kind> kind;
  std::optional<HostKeyVerifyResult> verdict;
  std::string exec_output;
};

// Reads to the end of the stream. A read error is put into the returned text behind the bytes that
// came before it, so an exact comparison of the output catches it.
asio::awaitable<std::string> read_channel(SshChannel& ch) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = co_await ch.read_some(asio::buffer(buf));
    if (!n) co_return out + "<read error: " + n.error().display() + ">";
    if (*n == 0) co_return out;
    out.append(buf, *n);
  }
}

// Makes one connection and runs one command on it. A failed connect is returned as data and not
// thrown, because many tests here expect one and look at its kind and text.
asio::awaitable<Outcome> attempt(std::string host, uint16_t port, std::string user, AuthMethod auth,
                                 ConnectOptions opts) {
  Outcome o;
  auto plan = quorvel::test::direct_plan(host, port, user, auth);
  auto c = co_await quorvel::core::ssh::connect_with_plan(std::move(plan), opts);
  if (!c) {
    o.error = c.error().display();
    o.kind = c.error().kind();
    co_return o;
  }
  o.verdict = c->verdict;
  // The remote side fills in "id -un", so the output proves both that a command ran and under
  // which account the login took place.
  auto ch = co_await c->connection.open_exec("echo ok-$(id -un)");
  if (!ch) {
    o.exec_output = "<exec error: " + ch.error().display() + ">";
    co_return o;
  }
  o.exec_output = co_await read_channel(*ch);
  co_return o;
}

class SshConnectTest : public quorvel::test::SshdTest {
 protected:
  // Runs one attempt against loopback with the fixture's options and waits for its outcome. Tests
  // that need other options call attempt themselves.
  Outcome run(uint16_t port, AuthMethod auth, std::string user = Sshd::user()) {
    return run_async(attempt("127.0.0.1", port, std::move(user), std::move(auth), opts()), kSshThreads, kSshLimit);
  }
};

TEST_F(SshConnectTest, FirstConnectStoresTheKeyAndTheSecondTrustsIt) {
  auto sshd = Sshd::start();
  const std::string b64 = sshd->host_key_base64(Sshd::HostKey::Ed25519);

  auto first = run(sshd->port(), ssh_password());
  ASSERT_FALSE(first.error) << *first.error << sshd->log();
  ASSERT_TRUE(first.verdict);
  // The verdict of a first contact is "unknown" even though the connect succeeds: with these
  // options a new key is accepted and stored.
  EXPECT_EQ(*first.verdict, HostKeyVerifyResult::unknown("ssh-ed25519", short_fingerprint(b64)));
  // The fingerprint shown is the first 32 characters of the key's base64 text with "..." behind
  // them, not a hash of the key.
  EXPECT_EQ(first.verdict->fingerprint, b64.substr(0, 32) + "...");
  EXPECT_EQ(first.exec_output, "ok-" + Sshd::user() + "\n");
  const std::string file = read_text(kh());
  auto data = KnownHostsStore::parse(file);
  ASSERT_TRUE(data) << file;
  ASSERT_EQ(data->hosts.size(), 1u);
  EXPECT_EQ(data->hosts[0].host, "127.0.0.1");
  EXPECT_EQ(data->hosts[0].port, sshd->port());
  EXPECT_EQ(data->hosts[0].key_type, "ssh-ed25519");
  EXPECT_EQ(data->hosts[0].key_base64, b64);
  // The mask leaves out the set-id and sticky bits. What remains must be 0600 for the file and
  // 0700 for its directory, so no other account can read or replace the stored keys.
  EXPECT_EQ(fs::status(kh()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(kh().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  auto second = run(sshd->port(), ssh_password());
  ASSERT_FALSE(second.error) << *second.error;
  EXPECT_EQ(*second.verdict, HostKeyVerifyResult::trusted());
  // A key that is already trusted must not cause a rewrite that alters the file; its text stays
  // the same to the byte.
  EXPECT_EQ(read_text(kh()), file);
}

TEST_F(SshConnectTest, ChangedHostKeyFailsBeforeAnyLogin) {
  auto sshd = Sshd::start();
  // This server is never connected to. It supplies a second ed25519 key, so the stored entry has
  // the right host, port and type and differs in the key alone.
  auto other = Sshd::start(Sshd::Options{{Sshd::HostKey::Ed25519}, {}});
  const std::string stored = other->host_key_base64(Sshd::HostKey::Ed25519);
  const std::string served = sshd->host_key_base64(Sshd::HostKey::Ed25519);
  auto store = KnownHostsStore::load_from(kh());
  store.add_host("127.0.0.1", sshd->port(), "ssh-ed25519", stored);
  ASSERT_TRUE(store.save());
  // Taken after the save, so the later comparison shows whether the failed connect altered the
  // stored entry.
  const std::string before = read_text(kh());

  // The capture has to exist before the connect, as the error line it looks for is written during
  // it.
  quorvel::test::LogCapture cap({"quorvel_core::ssh::connection"});
  auto o = run(sshd->port(), ssh_password());
  ASSERT_TRUE(o.error);
  EXPECT_EQ(*o.error, "호스트 키 불일치 (127.0.0.1:" + std::to_string(sshd->port()) + ") — 저장된 지문 [" +
                          short_fingerprint(stored) + "]과 서버 지문 [" + short_fingerprint(served) +
                          "]이 다릅니다. MITM 공격 가능성!");
  // A mismatch must not replace the stored key; otherwise the next connect would accept the
  // changed server without a word.
  EXPECT_EQ(read_text(kh()), before);
  EXPECT_EQ(cap.matching({"ERROR quorvel_core::ssh::connection: 호스트 키 불일치! MITM 공격 가능성",
                          "stored=" + short_fingerprint(stored), "received=" + short_fingerprint(served)})
                .size(),
            1u);
  // The server saw the key exchange and nothing of a login.
  const std::string log = sshd->log();
  // These words cover a login that succeeded, one that was turned down and one with an unknown
  // user name. The whole log is printed if one of them turns up.
  EXPECT_EQ(log.find("Accepted"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("Invalid user"), std::string::npos) << log;
}

TEST_F(SshConnectTest, LoginMethods) {
  auto sshd = Sshd::start();
  // The paths are kept as text because the expected messages below quote them.
  const std::string enc = Sshd::client_key(Sshd::ClientKey::Ed25519Encrypted).string();
  const std::string unauth = Sshd::client_key(Sshd::ClientKey::Unauthorized).string();
  const std::string missing = (home_.path() / "no_such_key").string();
  struct Case {
    const char* name;
    AuthMethod auth;
    std::optional<std::string> error;  // nullopt: logs in
  };
  const std::string ok;
  std::vector<Case> cases;
  cases.push_back({"password", ssh_password(), std::nullopt});
  cases.push_back({"wrong password", ssh_password("not-the-password"),
                   "인증 실패: 사용자 이름 또는 비밀번호가 올바르지 않습니다"});
  cases.push_back({"ed25519 key", ssh_key(Sshd::ClientKey::Ed25519), std::nullopt});
  // The encrypted key is tried with the right passphrase, with none and with a wrong one. The last
  // two are errors of loading the file, and their texts differ so that the user can tell which it
  // was.
  cases.push_back({"encrypted key with passphrase", ssh_key(Sshd::ClientKey::Ed25519Encrypted, Sshd::client_key_passphrase()),
                   std::nullopt});
  cases.push_back({"encrypted key without passphrase", ssh_key(Sshd::ClientKey::Ed25519Encrypted),
                   "키 파일 로드 오류: " + enc + ": the key is encrypted and no passphrase was given"});
  cases.push_back({"encrypted key with a wrong passphrase", ssh_key(Sshd::ClientKey::Ed25519Encrypted, "wrong"),
                   "키 파일 로드 오류: " + enc + ": wrong passphrase"});
  cases.push_back({"rsa key (rsa-sha2 signatures)", ssh_key(Sshd::ClientKey::Rsa), std::nullopt});
  // The key file loads without trouble here and the server turns it down, so the message is about
  // authentication and not about loading.
  cases.push_back({"key the server does not accept", ssh_key(Sshd::ClientKey::Unauthorized),
                   "키 파일 인증 실패: 키 파일 '" + unauth + "' 인증이 서버에서 거부되었습니다"});
  cases.push_back({"missing key file", AuthMethod::key_file(missing),
                   "키 파일 로드 오류: " + missing + ": No such file or directory"});
  // What is no regular file is refused at once: a FIFO would block the read forever.
  const std::string fifo = (home_.path() / "fifo_key").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  cases.push_back({"FIFO at the key path", AuthMethod::key_file(fifo), "키 파일 로드 오류: " + fifo + ": not a regular file"});
  // /dev/zero has no end, so reading the key file to its end would never finish. The check on the
  // file type has to come before the read.
  cases.push_back({"device at the key path", AuthMethod::key_file("/dev/zero"),
                   "키 파일 로드 오류: /dev/zero: not a regular file"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = run(sshd->port(), c.auth);
    if (c.error) {
      ASSERT_TRUE(o.error);
      EXPECT_EQ(*o.error, *c.error);
    } else {
      ASSERT_FALSE(o.error) << *o.error;
      EXPECT_EQ(o.exec_output, "ok-" + Sshd::user() + "\n");
    }
  }
  // One login attempt each: the two rejected ones, and never a password after a key.
  const std::string log = sshd->log();
  size_t failed_pw = 0;
  // Counts the occurrences by searching on from one character past the last hit. Only the wrong
  // password case may leave such a line, so a password tried after a rejected key would push the
  // count above 1.
  for (size_t p = log.find("Failed password"); p != std::string::npos; p = log.find("Failed password", p + 1)) {
    ++failed_pw;
  }
  EXPECT_EQ(failed_pw, 1u) << log;
}

TEST_F(SshConnectTest, HostKeyTypes) {
  struct Case {
    Sshd::HostKey key;
    const char* type;
  };
  // Each server offers a single host key, so the key exchange has no other type to pick. For RSA
  // the reported type is the signature algorithm, "rsa-sha2-512", and not "ssh-rsa".
  for (auto c : {Case{Sshd::HostKey::Ecdsa, "ecdsa-sha2-nistp256"}, Case{Sshd::HostKey::Rsa, "rsa-sha2-512"}}) {
    SCOPED_TRACE(c.type);
    auto sshd = Sshd::start(Sshd::Options{{c.key}, {}});
    auto o = run(sshd->port(), ssh_password());
    ASSERT_FALSE(o.error) << *o.error;
    EXPECT_EQ(*o.verdict, HostKeyVerifyResult::unknown(c.type, short_fingerprint(sshd->host_key_base64(c.key))));
  }
}

// OpenSSH's known-hosts file of the account (libssh looks in the user database's home)
// must not steer which host key the server shows us. The account's home is an empty
// directory of the test's own, so its real files stay untouched.
TEST_F(SshConnectTest, OpenSshKnownHostsOfTheAccountChangeNothing) {
  auto sshd = Sshd::start();
  // Set when the empty home cannot be arranged on this system, which is a reason to skip and not
  // to fail.
  bool unsupported = false;
  // The callback reports through its returned string, failures included, so whatever goes wrong
  // inside shows up in the final comparison.
  auto seen = quorvel::test::run_with_empty_home(
      [&]() -> std::string {
        const struct passwd* pw = ::getpwuid(::getuid());
        if (!pw) return "no passwd entry";
        const fs::path dot_ssh = fs::path(pw->pw_dir) / ".ssh";
        // A .ssh directory here would mean that the home is not the empty one. Stopping at this
        // point keeps the write below away from an account's real files.
        if (fs::exists(dot_ssh)) return dot_ssh.string() + " exists in the empty home";
        fs::create_directories(dot_ssh);
        // The entry names this server's RSA key in OpenSSH's [host]:port form. A client that
        // followed it would ask for the RSA key first, and the test would then not see ed25519.
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the connect.
        std::ofstream(dot_ssh / "known_hosts")
            << "[127.0.0.1]:" << sshd->port() << " ssh-rsa " << sshd->host_key_base64(Sshd::HostKey::Rsa) << "\n";
        auto o = run(sshd->port(), ssh_password());
        if (o.error) return "error: " + *o.error;
        if (!o.verdict || o.verdict->kind != HostKeyVerifyResult::Kind::Unknown) return "not an unknown key";
        return o.verdict->key_type + " " + o.verdict->fingerprint;
      },
      &unsupported);
  // This comes before the check of seen, so that a system without the needed privilege skips the
  // test and does not report a failed child.
  if (unsupported) GTEST_SKIP() << "no private mount namespace here (needs CAP_SYS_ADMIN)";
  ASSERT_TRUE(seen) << "the child failed";
  EXPECT_EQ(*seen, "ssh-ed25519 " + short_fingerprint(sshd->host_key_base64(Sshd::HostKey::Ed25519)));
}

// The stored key is the very key the server shows; only the type differs, "rsa-sha2-256" against
// the "rsa-sha2-512" that a connect reports. The type is therefore part of the comparison, and a
// change to how it is written would turn existing RSA entries into mismatches.
TEST_F(SshConnectTest, RsaKeyStoredWithAnotherSignatureHashIsAMismatch) {
  auto sshd = Sshd::start(Sshd::Options{{Sshd::HostKey::Rsa}, {}});
  const std::string b64 = sshd->host_key_base64(Sshd::HostKey::Rsa);
  auto store = KnownHostsStore::load_from(kh());
  store.add_host("127.0.0.1", sshd->port(), "rsa-sha2-256", b64);
  ASSERT_TRUE(store.save());
  auto o = run(sshd->port(), ssh_password());
  ASSERT_TRUE(o.kind);
  EXPECT_EQ(*o.kind, SshError::Kind::HostKeyMismatch);
}

TEST_F(SshConnectTest, UnreachableAndBrokenServers) {
  // Held, never listened on: refused for the whole test.
  const quorvel::test::PortHold hold;
  const uint16_t closed = hold.port();
  // This peer sends no SSH banner, so nothing but the handshake limit can end the attempt.
  quorvel::test::SilentListener silent;
  quorvel::test::ScriptedServer garbage("HTTP/1.1 400 Bad Request\r\n\r\nnot ssh at all\r\n");
  quorvel::test::ScriptedServer banner_then_close("SSH-2.0-OpenSSH_9.2\r\n");
  struct Case {
    const char* name;
    uint16_t port;
    // Empty where the test does not fix the wording and checks the kind alone.
    std::optional<std::string> exact;
    SshError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"refused", closed, "서버에 연결할 수 없습니다: 127.0.0.1:" + std::to_string(closed),
       SshError::Kind::ConnectionFailed},
      {"silent", silent.port(), "연결 시간 초과: 서버가 응답하지 않습니다", SshError::Kind::Timeout},
      {"garbage", garbage.port(), std::nullopt, SshError::Kind::Protocol},
      {"closes after banner", banner_then_close.port(), std::nullopt, SshError::Kind::Protocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectOptions o = opts();
    // A short limit keeps the silent case quick. It applies to all four cases, but only that one
    // is expected to run into it.
    o.handshake_limit = std::chrono::milliseconds(400);
    const auto t0 = std::chrono::steady_clock::now();
    auto out = run_async(attempt("127.0.0.1", c.port, Sshd::user(), ssh_password(), o), kSshThreads, kSshLimit);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(out.error);
    EXPECT_EQ(*out.kind, c.kind) << *out.error;
    if (c.exact) {
      EXPECT_EQ(*out.error, *c.exact);
    }
    if (c.kind == SshError::Kind::Timeout) {
      // The lower bound shows that the timeout came from the limit and that the attempt was not
      // given up early.
      EXPECT_GE(took, std::chrono::milliseconds(400));
    }
    EXPECT_LT(took, std::chrono::seconds(5));
  }
  // None of these peers gets as far as showing a host key, so the known-hosts file must not have
  // been created.
  EXPECT_FALSE(fs::exists(kh()));
}

// A connect that fails at any step has let go of its socket by the time it answers: this
// process holds no connection to the server and, with a real server, no descriptor more
// than before (a peer in this process keeps descriptors of its own).
TEST_F(SshConnectTest, AConnectThatFailsAtAnyStepLeavesNoSocketBehind) {
  auto sshd = Sshd::start();
  // The key stored, the key reader's thread started.
  ASSERT_FALSE(run(sshd->port(), ssh_password()).error);
  // A key login runs once before the count is taken, so what it sets up for the whole process is
  // already part of the baseline.
  ASSERT_FALSE(run(sshd->port(), ssh_key(Sshd::ClientKey::Ed25519)).error);
  TempDir other_home;
  // Stores the server's ECDSA key under the type "ssh-ed25519". The ed25519 key it shows then
  // differs from the stored one, which gives a mismatch without a second server.
  auto changed = KnownHostsStore::load_from(other_home.path() / "changed.json");
  changed.add_host("127.0.0.1", sshd->port(), "ssh-ed25519", sshd->host_key_base64(Sshd::HostKey::Ecdsa));
  ASSERT_TRUE(changed.save());
  quorvel::test::SilentListener silent;
  quorvel::test::ScriptedServer banner_then_close("SSH-2.0-OpenSSH_9.2\r\n");
  struct Case {
    const char* name;
    uint16_t port;
    AuthMethod auth;
    std::optional<fs::path> known_hosts;  // else the test's own
    // Makes the connect fail on a key that is not in the store. Together with a known-hosts file
    // that holds no entry, this stops the attempt after the key exchange and before the login.
    bool refuse_unknown = false;
    SshError::Kind kind;
    bool peer_in_process = false;
  };
  // The cases stop the connect at different steps: waiting for a banner, after the banner, at the
  // host key check and at the login. Each step has its own way out, and each must release the
  // socket.
  const std::vector<Case> cases = {
      {"wrong password", sshd->port(), ssh_password("not-the-password"), {}, false, SshError::Kind::AuthFailed},
      {"key not authorized", sshd->port(), ssh_key(Sshd::ClientKey::Unauthorized), {}, false,
       SshError::Kind::KeyAuthFailed},
      {"changed host key", sshd->port(), ssh_password(), changed.path(), false, SshError::Kind::HostKeyMismatch},
      {"unknown host key refused", sshd->port(), ssh_password(), other_home.path() / "empty.json", true,
       SshError::Kind::Protocol},
      {"silent server", silent.port(), ssh_password(), {}, false, SshError::Kind::Timeout, true},
      {"closes after banner", banner_then_close.port(), ssh_password(), {}, false, SshError::Kind::Protocol, true},
  };
  // Counted after the two local peers exist, because their listening sockets are descriptors of
  // this process as well.
  const int before = quorvel::test::open_descriptors(::getpid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectOptions o = opts();
    if (c.known_hosts) o.known_hosts_path = *c.known_hosts;
    o.refuse_unknown_host_key = c.refuse_unknown;
    o.handshake_limit = std::chrono::milliseconds(400);
    auto out = run_async(attempt("127.0.0.1", c.port, Sshd::user(), c.auth, o), kSshThreads, kSshLimit);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(*out.kind, c.kind) << *out.error;
    // Checked for all cases, the local peers included: no TCP connection from this process to that
    // port may remain once the attempt has answered.
    EXPECT_EQ(quorvel::test::tcp_connections_to(::getpid(), c.port), std::vector<std::string>{});
    if (!c.peer_in_process) {
      EXPECT_EQ(quorvel::test::open_descriptors(::getpid()), before);
    }
  }
}

// The interactive channel: PTY of the caller's size with xterm-256color, then a shell.
asio::awaitable<std::string> shell_session(uint16_t port, ConnectOptions opts, uint32_t cols, uint32_t rows) {
  // The size goes into the plan, so the terminal has it from the start and no later resize is
  // involved.
  auto plan = quorvel::test::direct_plan("127.0.0.1", port, Sshd::user(), ssh_password(), cols, rows);
  auto c = co_await quorvel::core::ssh::connect_with_plan(std::move(plan), opts);
  if (!c) co_return "connect: " + c.error().display();
  auto& sh = c->connection.shell();
  // The command prints the terminal type and size in one line and then exits with 5, a status that
  // an ordinary end of the shell would not give by chance.
  const std::string cmd = "echo \"T=$TERM S=$(stty size)\"; exit 5\n";
  auto w = co_await sh.write_all(asio::buffer(cmd));
  if (!w) co_return "write: " + w.error().display();
  // The output is drained before the exit status is asked for; the shell's exit ends the stream,
  // and with it this read.
  std::string out = co_await read_channel(sh);
  auto exit = co_await sh.wait_closed();
  // 999 marks a missing status. It cannot be mistaken for a real one, as a process exit status
  // goes no higher than 255.
  co_return out + "|exit=" + std::to_string(exit.exit_status.value_or(999));
}

TEST_F(SshConnectTest, ShellGetsPtyOfTheCallersSize) {
  auto sshd = Sshd::start();
  // The second pair checks that a size of 0 by 0 is passed on as it is and not replaced by a
  // default.
  for (auto [cols, rows] : {std::pair<uint32_t, uint32_t>{132, 43}, {0, 0}}) {
    auto out = run_async(shell_session(sshd->port(), opts(), cols, rows), kSshThreads, kSshLimit);
    // stty prints rows before columns, so 132 columns and 43 rows are expected as "S=43 132". The
    // echoed command line cannot match, because it still holds "$TERM" and "$(stty size)"
    // unexpanded.
    EXPECT_NE(out.find("T=xterm-256color S=" + std::to_string(rows) + " " + std::to_string(cols)), std::string::npos)
        << out;
    EXPECT_NE(out.find("|exit=5"), std::string::npos) << out;
  }
}

}  // namespace
