// Gateway modes against real peers: socat as the TCP relay, sshd A as the jump host
// in front of sshd B.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixtures/sshd.hpp"
#include "fixtures/sshd_test.hpp"
#include "integration/ssh/ssh_test_util.hpp"
#include "ssh/connect_mode.hpp"
#include "ssh/connection.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quorvel::test::ssh_names;
using quorvel::core::ssh::ConnectPlan;

// The stream is a temporary, so the content is flushed and the file closed before its mode is set.
// fs::permissions replaces the whole mode, which makes the result independent of the umask, and it
// throws if the file does not exist.
void write_file(const fs::path& p, const std::string& s, fs::perms perms) {
  std::ofstream(p, std::ios::binary) << s;
  fs::permissions(p, perms);
}


// Reads the channel until `needle` has appeared (true) or the channel ends.
asio::awaitable<bool> read_until(SshChannel& ch, std::string needle, std::string& seen) {
  // `seen` belongs to the caller and is searched before the first read, so text left from an
  // earlier call can satisfy the needle at once. Searching the whole string each time also finds a
  // needle that was split between two reads.
  char buf[4096];
  while (seen.find(needle) == std::string::npos) {
    auto n = co_await ch.read_some(asio::buffer(buf));
    // An error and an empty read both count as the end. Whatever arrived before stays in `seen`,
    // so a failing test can still print it.
    if (!n || *n == 0) co_return false;
    seen.append(buf, *n);
  }
  co_return true;
}

class SshGatewayTest : public quorvel::test::SshdTest {
 protected:
  void SetUp() override {
    SshdTest::SetUp();
    // Taken once per test, so the known_hosts_path used for the connection is the same one the
    // test loads afterwards.
    opts_ = opts();
  }
  ConnectOptions opts_;
};

// Every failing step returns its own text instead of throwing, so the caller's single comparison
// with the expected output also shows which step stopped.
asio::awaitable<std::string> via_tcp_proxy(uint16_t gw_port, uint16_t target_port, ConnectOptions opts) {
  quorvel::core::ssh::ConnectRequest req;
  req.host = "target.internal";  // never resolved: TCP goes to the relay
  req.port = target_port;
  req.username = Sshd::user();
  req.auth = ssh_password();
  req.cols = 80;
  req.rows = 24;
  req.gateway_id = "relay";
  quorvel::core::ssh::GatewayInput gw;
  gw.id = "relay";
  gw.host = "127.0.0.1";
  gw.port = gw_port;
  gw.kind = quorvel::core::ssh::GatewayInput::Kind::tcp_proxy;
  auto plan = quorvel::core::ssh::choose_connect_mode(req, gw, nullptr);
  auto c = co_await quorvel::core::ssh::connect_with_plan(std::move(plan), opts);
  if (!c) co_return "error: " + c.error().display();
  // The target's name has not been stored yet, so the host key check must answer Unknown; a
  // missing verdict or any other kind ends the run here.
  if (!c->verdict || c->verdict->kind != HostKeyVerifyResult::Kind::Unknown) co_return "unexpected verdict";
  auto ch = co_await c->connection.open_exec("echo through-relay");
  if (!ch) co_return "exec: " + ch.error().display();
  std::string out;
  // The result can be ignored: if the channel ends early, `out` lacks the full line and the
  // caller's comparison fails.
  co_await read_until(*ch, "\n", out);
  co_return out;
}

TEST_F(SshGatewayTest, TcpProxyStoresTheTargetsKeyUnderTheTargetsName) {
  auto target = Sshd::start();
  auto relay = quorvel::test::SocatRelay::start(target->port());
  // The connection is made to the relay's port while the request names the target's port, so the
  // checks below can tell which of the two was stored.
  EXPECT_EQ(run_async(via_tcp_proxy(relay->port(), target->port(), opts_), kSshThreads, kSshLimit), "through-relay\n");
  auto store = KnownHostsStore::load_from(*opts_.known_hosts_path);
  ASSERT_EQ(store.data().hosts.size(), 1u);
  EXPECT_EQ(store.data().hosts[0].host, "target.internal");
  EXPECT_EQ(store.data().hosts[0].port, target->port());
  EXPECT_EQ(store.data().hosts[0].key_base64, target->host_key_base64(Sshd::HostKey::Ed25519));
}

TEST_F(SshGatewayTest, RefusingGatewayIsNamedInTheError) {
  // Stays in scope until both attempts are over, because `closed` is its port.
  const quorvel::test::PortHold hold;
  const uint16_t closed = hold.port();
  // The plan's target is db1 port 22, yet the error has to show the gateway's address and port,
  // the only endpoint that was tried.
  auto tcp = run_async(quorvel::core::ssh::connect_with_plan(
      quorvel::test::tcp_proxy_plan("127.0.0.1", closed, "db1", 22, Sshd::user(), ssh_password()), opts_), kSshThreads, kSshLimit);
  ASSERT_FALSE(tcp);
  EXPECT_EQ(tcp.error().display(),
            "서버에 연결할 수 없습니다: 게이트웨이 127.0.0.1:" + std::to_string(closed) + " 연결 실패");
  auto jump = run_async(quorvel::core::ssh::connect_with_plan(
      quorvel::test::jump_plan("127.0.0.1", closed, Sshd::user(), ssh_password(), "db1", 22, "alice"), opts_), kSshThreads, kSshLimit);
  ASSERT_FALSE(jump);
  EXPECT_EQ(jump.error().display(),
            "서버에 연결할 수 없습니다: 게이트웨이 127.0.0.1:" + std::to_string(closed) + " 연결 실패");
}

TEST_F(SshGatewayTest, JumpHostTargetThatWouldChangeTheInnerLineIsRefused) {
  // The target name becomes part of a command line for the gateway's shell, where the `;` would
  // start a second command. Getting a Protocol error rather than the gateway connection failure of
  // the test above shows that the name itself was rejected.
  auto r = run_async(quorvel::core::ssh::connect_with_plan(
      quorvel::test::jump_plan("127.0.0.1", 1, Sshd::user(), ssh_password(), "db1;touch /tmp/x", 22, "alice"), opts_), kSshThreads, kSshLimit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SshError::Kind::Protocol);
  EXPECT_EQ(r.error().display(), "SSH 프로토콜 오류: 잘못된 대상 호스트 이름입니다");
}

// `error` is set only when the connection fails. If a later step stops, it stays empty and
// `terminal` holds what had been received, which the test prints when the port line is absent.
struct JumpOutcome {
  std::string error;
  std::optional<HostKeyVerifyResult> verdict;
  std::string terminal;
};

// Logs in at the jump host, answers the inner ssh's password prompt in the terminal and
// asks the target which port it was reached on.
asio::awaitable<JumpOutcome> through_jump_host(uint16_t gw_port, uint16_t target_port, ConnectOptions opts) {
  JumpOutcome o;
  auto plan = quorvel::test::jump_plan("127.0.0.1", gw_port, Sshd::user(), ssh_password(), "127.0.0.1", target_port,
                                       Sshd::user(), 100, 30);
  auto c = co_await quorvel::core::ssh::connect_with_plan(std::move(plan), opts);
  if (!c) {
    o.error = c.error().display();
    co_return o;
  }
  o.verdict = c->verdict;
  auto& term = c->connection.shell();
  if (!co_await read_until(term, "password:", o.terminal)) co_return o;
  // A named local, because asio::buffer only refers to the bytes and they must live until the
  // write has finished.
  const std::string answer = Sshd::password() + "\n";
  if (!co_await term.write_all(asio::buffer(answer))) co_return o;
  // The inner ssh flushes typed-ahead input when it leaves the password prompt, so the
  // command goes out only once the target's shell prompts.
  std::string prompt;
  // Searched in a fresh string so that a "$ " already in the terminal text cannot pass for the
  // target's prompt. It is appended afterwards, even on failure, to keep the transcript complete.
  const bool prompted = co_await read_until(term, "$ ", prompt);
  o.terminal += prompt;
  if (!prompted) co_return o;
  const std::string cmd = "echo \"reached=${SSH_CONNECTION##* }\"; exit\n";
  if (!co_await term.write_all(asio::buffer(cmd))) co_return o;
  co_await read_until(term, "reached=" + std::to_string(target_port), o.terminal);
  co_return o;
}

TEST_F(SshGatewayTest, ProxyJumpRunsExactlyTheInnerLineOnTheGateway) {
  auto target = Sshd::start();
  // The jump host records what its sessions ask for, then runs it. The inner ssh
  // keeps its known hosts in the fixture's directory instead of the account's home.
  TempDir jump_dir;
  // Sessions on the gateway run as the test account, which has to enter these directories, append
  // to the log and add the target's key to known_hosts, hence the open modes throughout.
  fs::permissions(jump_dir.path(), fs::perms::all);
  const fs::path log = jump_dir.path() / "requests.log";
  write_file(log, "", fs::perms::all);
  fs::create_directories(jump_dir.path() / "bin");
  fs::permissions(jump_dir.path() / "bin", fs::perms::all);
  write_file(jump_dir.path() / "known_hosts", "", fs::perms::all);
  // Found first through the PATH that wrapper.sh sets. It calls /usr/bin/ssh by its full path so
  // that it does not start itself, and passes the original arguments on unchanged.
  write_file(jump_dir.path() / "bin" / "ssh",
             "#!/bin/sh\nexec /usr/bin/ssh -o UserKnownHostsFile=" + (jump_dir.path() / "known_hosts").string() +
                 " -o GlobalKnownHostsFile=/dev/null \"$@\"\n",
             fs::perms::all);
  // `${SSH_ORIGINAL_COMMAND+set}` tells an unset variable from an empty one: sshd sets it only
  // when the client asked for a command. A plain shell request is logged as "shell" and never
  // reaches the PATH line, since exec replaces the script.
  write_file(jump_dir.path() / "wrapper.sh",
             "#!/bin/sh\n"
             "if [ -n \"${SSH_ORIGINAL_COMMAND+set}\" ]; then printf 'exec:%s\\n' \"$SSH_ORIGINAL_COMMAND\" >> " +
                 log.string() +
                 "; else echo shell >> " + log.string() +
                 "; exec /bin/sh -l; fi\n"
                 "PATH=" +
                 (jump_dir.path() / "bin").string() + ":$PATH; export PATH\nexec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n",
             fs::perms::all);
  // ForceCommand makes sshd start the wrapper in place of the requested command. Offering only an
  // Ed25519 host key fixes the key type that the verdict below expects.
  auto gateway = Sshd::start(Sshd::Options{{Sshd::HostKey::Ed25519}, {"ForceCommand " + (jump_dir.path() / "wrapper.sh").string()}});

  auto o = run_async(through_jump_host(gateway->port(), target->port(), opts_), kSshThreads, kSshLimit);
  ASSERT_EQ(o.error, "");
  EXPECT_NE(o.terminal.find("reached=" + std::to_string(target->port())), std::string::npos) << o.terminal;
  // The whole log is compared, so one extra request, such as a shell or a probing command, would
  // fail the test as surely as a changed argument.
  EXPECT_EQ(read_text(log), "exec:ssh -o StrictHostKeyChecking=accept-new -p " + std::to_string(target->port()) +
                            " -- '" + Sshd::user() + "'@'127.0.0.1'\n");
  // Only the gateway's key is ours to check and store.
  ASSERT_TRUE(o.verdict);
  EXPECT_EQ(*o.verdict, HostKeyVerifyResult::unknown("ssh-ed25519",
                                                     short_fingerprint(gateway->host_key_base64(Sshd::HostKey::Ed25519))));
  auto store = KnownHostsStore::load_from(*opts_.known_hosts_path);
  ASSERT_EQ(store.data().hosts.size(), 1u);
  EXPECT_EQ(store.data().hosts[0].port, gateway->port());
}

}  // namespace
