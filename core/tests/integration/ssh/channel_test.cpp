// SshChannel streams of an established connection: exec, shell, direct-tcpip and
// remote forwarding, flow control, and the ends of a channel.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <fstream>

#include "fixtures/sshd.hpp"
#include "fixtures/sshd_test.hpp"
#include "integration/ssh/ssh_test_util.hpp"
#include "ssh/connection.hpp"
#include "util/timeout.hpp"

namespace {

using namespace quorvel::test::ssh_names;
using quorvel::core::ssh::ExitInfo;

// Collects the channel's output until a read gives 0 bytes, which marks the end of the stream. An
// error is not thrown but added to what has arrived, as "out<error: ...>", so a comparison in a
// test fails with both the bytes and the reason in view.
asio::awaitable<std::string> read_all(SshChannel& ch) {
  std::string out;
  // The buffer is used across co_await, so it lives in the coroutine's frame and not on the stack
  // of the thread that runs it.
  char buf[65536];
  for (;;) {
    auto n = co_await ch.read_some(asio::buffer(buf));
    if (!n) co_return out + "<error: " + n.error().display() + ">";
    if (*n == 0) co_return out;
    out.append(buf, *n);
  }
}

// Logs in with the password and hands back just the connection; the rest of the connect result is
// dropped here. A failed connect throws, so the coroutines that await this have no error to check.
// The path comes by value because a coroutine's reference parameter could dangle after its first
// suspension.
asio::awaitable<SshConnection> connect(uint16_t port, fs::path kh) {
  ConnectOptions o;
  o.known_hosts_path = kh;
  auto plan = quorvel::test::direct_plan("127.0.0.1", port, Sshd::user(),
                                         AuthMethod::password(SecretString(Sshd::password())));
  auto c = co_await quorvel::core::ssh::connect_with_plan(std::move(plan), o);
  if (!c) throw std::runtime_error(c.error().display());
  co_return std::move(c->connection);
}

// The tests of this class take the server's port and the known-hosts path from the fixture, and
// the coroutines they run open a connection of their own, so no channel is carried from one test
// to the next.
class SshChannelTest : public quorvel::test::SharedSshdTest<SshChannelTest> {};

struct ExecResult {
  std::string out;
  std::string err;
  ExitInfo exit;
};

// Runs one command on a connection of its own. Stdout is read to its end first, then stderr if it
// was kept, and the exit information is asked for last, when the output has been drained.
asio::awaitable<ExecResult> exec(uint16_t port, fs::path kh, std::string cmd, bool keep_stderr) {
  auto c = co_await connect(port, kh);
  ExecResult r;
  auto ch = co_await c.open_exec(cmd, keep_stderr);
  if (!ch) throw std::runtime_error(ch.error().display());
  r.out = co_await read_all(*ch);
  // With keep_stderr false the separate stream is not read at all, and err stays empty whatever
  // the command wrote there.
  if (keep_stderr) {
    char buf[4096];
    for (;;) {
      auto n = co_await ch->read_stderr_some(asio::buffer(buf));
      // An error ends this loop just as the end of the stream does, so a failed stderr read shows
      // up as text missing from err.
      if (!n || *n == 0) break;
      r.err.append(buf, *n);
    }
  }
  r.exit = co_await ch->wait_closed();
  co_return r;
}

TEST_F(SshChannelTest, ExecReportsOutputAndHowTheCommandEnded) {
  struct Case {
    const char* cmd;
    bool keep_stderr;
    std::string out, err;
    // In each case below one of status and signal is set and the other is empty: a command that
    // was killed has no exit status, and one that exited has no signal.
    std::optional<uint32_t> status;
    std::optional<std::string> signal;
  };
  // The third case writes 3,000,000 bytes to a stderr nobody keeps. They must not use up the
  // channel's window, or "after" would never arrive. In the last case the shell kills itself, and
  // SSH names the signal without the SIG prefix, hence "KILL".
  const std::vector<Case> cases = {
      {"echo out; echo err >&2; exit 3", false, "out\n", "", 3u, std::nullopt},
      {"echo out; echo err >&2", true, "out\n", "err\n", 0u, std::nullopt},
      {"head -c 3000000 /dev/zero >&2; echo after", false, "after\n", "", 0u, std::nullopt},
      {"kill -KILL $$", false, "", "", std::nullopt, "KILL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto r = run_async(exec(port(), kh(), c.cmd, c.keep_stderr), kSshThreads, kSshLimit);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit.exit_status, c.status);
    EXPECT_EQ(r.exit.exit_signal, c.signal);
  }
}

// Returns size, last four bytes, the result of a write after EOF, and the exit status, joined by
// '|'. The cat on the far side ends only when its stdin does, so "end" is printed only if our EOF
// got there.
asio::awaitable<std::string> cat_with_eof(uint16_t port, fs::path kh) {
  auto c = co_await connect(port, kh);
  auto ch = co_await c.open_exec("cat; echo end");
  // The whole payload is written before anything is read, so what cat sends back meanwhile has to
  // fit in the windows and buffers. 200,000 bytes is far below the roughly 2.5 MB that the slow
  // reader test works with.
  const std::string payload(200000, 'x');
  auto w = co_await ch->write_all(asio::buffer(payload));
  if (!w) co_return "write: " + w.error().display();
  auto e = co_await ch->send_eof();
  if (!e) co_return "eof: " + e.error().display();
  // Our direction is over after send_eof, so this write has to fail. Its error text goes into the
  // result, and the reads that follow show that the other direction still works.
  auto again = co_await ch->write_some(asio::buffer(payload));
  std::string after_eof = again ? "accepted" : again.error().display();
  std::string out = co_await read_all(*ch);
  auto exit = co_await ch->wait_closed();
  co_return std::to_string(out.size()) + "|" + out.substr(out.size() - 4) + "|" + after_eof + "|" +
      std::to_string(exit.exit_status.value_or(99));
}

TEST_F(SshChannelTest, EndOfFileEndsOurDirectionOnly) {
  // 200,000 bytes echoed by cat plus the four of "end\n" make 200004. The final 0 is the exit
  // status; 99 there would mean that none was reported.
  EXPECT_EQ(run_async(cat_with_eof(port(), kh()), kSshThreads, kSshLimit), "200004|end\n|SSH 채널이 예기치 않게 종료되었습니다|0");
}

// Changes the window size of the login shell and asks the remote terminal for its size. The "exit"
// at the end of the command closes the shell, which is what lets read_all come to an end.
asio::awaitable<std::string> resize_then_ask(uint16_t port, fs::path kh) {
  auto c = co_await connect(port, kh);
  // The shell channel is held by reference and belongs to the connection, so it must not be used
  // once c is gone.
  auto& sh = c.shell();
  auto r = co_await sh.change_pty_size(100, 50);
  if (!r) co_return r.error().display();
  const std::string cmd = "echo \"size=$(stty size)\"; exit\n";
  if (auto w = co_await sh.write_all(asio::buffer(cmd)); !w) co_return "write: " + w.error().display();
  co_return co_await read_all(sh);
}

TEST_F(SshChannelTest, WindowChangeReachesTheShell) {
  auto out = run_async(resize_then_ask(port(), kh()), kSshThreads, kSshLimit);
  // change_pty_size takes columns and then rows, while stty prints rows first: (100, 50) comes
  // back as "50 100". The terminal also echoes the typed line, but that holds the literal "$(stty
  // size)", so only the command's real output can match.
  EXPECT_NE(out.find("size=50 100"), std::string::npos) << out;
}

// A window change sent while nothing else moves on the connection must not hold back
// the next write (libssh keeps asking for POLLOUT after a direct send until its own
// poll sees the socket writable).
asio::awaitable<std::string> write_after_idle_resize(uint16_t port, fs::path kh) {
  auto c = co_await connect(port, kh);
  auto& sh = c.shell();
  std::string out;
  char buf[4096];
  // Reading up to the prompt leaves the connection with nothing in transit, which is the state
  // this test needs. It relies on a prompt that contains "$ ". The text read here is returned only
  // on failure; the final result starts after it.
  while (out.find("$ ") == std::string::npos) {
    auto n = co_await sh.read_some(asio::buffer(buf));
    if (!n || *n == 0) co_return "<no prompt>" + out;
    out.append(buf, *n);
  }
  auto r = co_await sh.change_pty_size(123, 45);
  if (!r) co_return r.error().display();
  const std::string cmd = "stty size; exit\n";
  // The time limit turns a write that is held back into "<write stalled>", so the test fails with
  // the cause named.
  auto w = co_await quorvel::core::util::with_timeout(std::chrono::seconds(20), sh.write_all(asio::buffer(cmd)));
  if (!w) co_return "<write stalled>";
  co_return co_await read_all(sh);
}

TEST_F(SshChannelTest, WriteAfterAWindowChangeOnAnIdleConnectionGoesOut) {
  auto out = run_async(write_after_idle_resize(port(), kh()), kSshThreads, kSshLimit);
  // Rows come first again, so (123, 45) reads "45 123". The line ends in \r\n because the remote
  // terminal turns a newline into that pair.
  EXPECT_NE(out.find("45 123\r\n"), std::string::npos) << out;
}

// A reader that does not read holds the sender back: the remote command writes 250
// chunks of 64 KiB and notes each one; while nothing is read it gets only as far as the
// windows and buffers allow.
asio::awaitable<std::string> slow_reader(uint16_t port, fs::path kh, fs::path progress) {
  // Returns the chunk count at the stall, the bytes read, the final count and the exit status,
  // joined by '|'. It leaves the channel unread until the count stands still, then drains it.
  auto c = co_await connect(port, kh);
  // The number is written after head has put out its whole chunk, so the file counts finished
  // chunks. Each echo replaces the one before, and the file holds a single number.
  const std::string cmd = "i=0; while [ $i -lt 250 ]; do head -c 65536 /dev/zero || exit 1; i=$((i+1)); echo $i > " +
                          progress.string() + "; done";
  auto ch = co_await c.open_exec(cmd);
  // Stalled: the count has stopped moving for a second (the command may take a while to
  // start on a loaded machine, so no fixed wait).
  asio::steady_timer t(co_await asio::this_coro::executor);
  std::string stalled;
  auto changed = std::chrono::steady_clock::now();
  const auto give_up = changed + std::chrono::seconds(30);
  for (;;) {
    t.expires_after(std::chrono::milliseconds(100));
    co_await t.async_wait(asio::use_awaitable);
    std::string now;
    // The file may not exist yet, or may have been caught just after the shell emptied it. In both
    // cases now stays empty.
    std::ifstream(progress) >> now;
    const auto at = std::chrono::steady_clock::now();
    // Any change restarts the one-second wait, an empty read after a number included. The next
    // poll then brings the number back as another change, so such a read delays the verdict but
    // cannot pass for a stall.
    if (now != stalled) {
      stalled = now;
      changed = at;
    } else if (!stalled.empty() && at - changed >= std::chrono::seconds(1)) {
      break;
    }
    // Ends the wait after 30 seconds even if the count never appears or never settles.
    if (at > give_up) break;
  }
  // The test passes this field to std::stoi, which throws on an empty string. With -1 the check
  // for at least one chunk fails in the ordinary way and prints the result.
  if (stalled.empty()) stalled = "-1";
  // Reading opens the window again, so the blocked command must now run to its end without losing
  // a byte.
  std::string out = co_await read_all(*ch);
  auto exit = co_await ch->wait_closed();
  std::string done;
  std::ifstream(progress) >> done;
  co_return stalled + "|" + std::to_string(out.size()) + "|" + done + "|" + std::to_string(exit.exit_status.value_or(99));
}

TEST_F(SshChannelTest, UnreadOutputIsHeldBackByTheWindow) {
  TempDir dir;
  // The remote command creates the progress file under the login account, which needs write access
  // to this directory.
  fs::permissions(dir.path(), fs::perms::all);
  const fs::path progress = dir.path() / "progress";
  auto r = run_async(slow_reader(port(), kh(), progress), kSshThreads, kSshLimit);
  const int stalled = std::stoi(r.substr(0, r.find('|')));
  // ~2.5 MB of windows and buffers = about 40 chunks; the whole output would be 250.
  EXPECT_GE(stalled, 1) << r;
  EXPECT_LT(stalled, 100) << r;
  // Everything after the first field must match exactly: 250 chunks of 65,536 bytes are 16,384,000
  // bytes, the last count is 250, and the exit status is 0.
  EXPECT_EQ(r.substr(r.find('|')), "|" + std::to_string(250 * 65536) + "|250|0");
}

// Sends a payload through an echo server and compares it, then tries a port where nothing listens,
// then opens a third channel on the same connection.
asio::awaitable<std::string> direct_tcpip(uint16_t port, fs::path kh, uint16_t echo_port, uint16_t closed_port) {
  auto c = co_await connect(port, kh);
  auto ch = co_await c.open_direct_tcpip("127.0.0.1", echo_port);
  if (!ch) co_return "open: " + ch.error().display();
  std::string payload(300000, '\0');
  // The cast keeps the low eight bits, so i = 37 gives 259 and is stored as 3. As 7 and 256 share
  // no factor, each run of 256 bytes holds all byte values, zero included, which shows that
  // nothing on the way treats the data as text.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  if (auto w = co_await ch->write_all(asio::buffer(payload)); !w) co_return "write: " + w.error().display();
  std::string back;
  char buf[65536];
  // No EOF is sent on this channel, so the loop counts bytes and does not wait for an end of
  // stream. An early end leaves back short, and the comparison gives "differs".
  while (back.size() < payload.size()) {
    auto n = co_await ch->read_some(asio::buffer(buf));
    if (!n || *n == 0) break;
    back.append(buf, *n);
  }
  std::string result = back == payload ? "echoed" : "differs";
  auto refused = co_await c.open_direct_tcpip("127.0.0.1", closed_port);
  result += refused ? std::string("|opened") : "|" + std::string(refused.error().kind() == SshError::Kind::Protocol ? "protocol" : "other");
  // The connection is still usable after a refused channel.
  auto again = co_await c.open_direct_tcpip("127.0.0.1", echo_port);
  result += again ? "|again" : "|dead";
  co_return result;
}

TEST_F(SshChannelTest, DirectTcpipCarriesBytesBothWays) {
  quorvel::test::EchoServer echo;
  // The port is held but never listened on, so no other process can take it during the test and
  // the server's connect to it is refused.
  const quorvel::test::PortHold closed;
  EXPECT_EQ(run_async(direct_tcpip(port(), kh(), echo.port(), closed.port()), kSshThreads, kSshLimit),
            "echoed|protocol|again");
}

// Plays both sides: a plain TCP client connects to the port the server opened, and the forwarded
// channel must carry bytes each way between them.
asio::awaitable<std::string> remote_forward(uint16_t port, fs::path kh) {
  auto c = co_await connect(port, kh);
  // Port 0 leaves the choice to the server. The port it chose comes back in *bound, and the
  // client's endpoint, the check of fwd->port and the cancel all use that value.
  auto bound = co_await c.request_remote_forward("localhost", 0);
  if (!bound) co_return "listen: " + bound.error().display();
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket client(ex);
  const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), *bound);
  co_await client.async_connect(ep, asio::use_awaitable);
  const std::string hello = "hello";
  co_await asio::async_write(client, asio::buffer(hello), asio::use_awaitable);
  auto fwd = co_await c.accept_forwarded();
  if (!fwd) co_return "accept: " + fwd.error().display();
  std::string got(5, '\0');
  size_t have = 0;
  // A read may bring fewer bytes than asked for, so each one continues where the last stopped. If
  // the stream ends early, the zero bytes left in got make the result differ from "hello".
  while (have < got.size()) {
    auto n = co_await fwd->channel.read_some(asio::buffer(got.data() + have, got.size() - have));
    if (!n || *n == 0) break;
    have += *n;
  }
  const std::string world = "world";
  if (auto w = co_await fwd->channel.write_all(asio::buffer(world)); !w) co_return "write: " + w.error().display();
  std::string reply(5, '\0');
  co_await asio::async_read(client, asio::buffer(reply), asio::use_awaitable);
  std::string result = got + "|" + reply + "|" + (fwd->port == *bound ? "port" : "wrong port");
  // The cancel names the same host and the port really bound; the 0 of the request would not
  // identify the listener.
  auto cancelled = co_await c.cancel_remote_forward("localhost", *bound);
  result += cancelled ? "|cancelled" : "|" + cancelled.error().display();
  asio::ip::tcp::socket late(ex);
  // With as_tuple the refusal arrives as an error code. Plain use_awaitable would throw, and here
  // the refusal is the expected result.
  auto [ec] = co_await late.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  result += ec ? "|refused" : "|accepted";
  co_return result;
}

TEST_F(SshChannelTest, RemoteForwardDeliversForwardedChannels) {
  EXPECT_EQ(run_async(remote_forward(port(), kh()), kSshThreads, kSshLimit), "hello|world|port|cancelled|refused");
}

// Port 0 asked again and again while other traffic keeps arriving: every answer must be
// the port the server really listens on, never a failure or a stray number.
asio::awaitable<std::string> remote_forward_under_traffic(uint16_t port, fs::path kh) {
  auto c = co_await connect(port, kh);
  auto ex = co_await asio::this_coro::executor;
  // The output of "yes" never ends, so data for this channel can arrive between any forward
  // request and its answer.
  auto noise = co_await c.open_exec("yes");
  if (!noise) co_return "exec: " + noise.error().display();
  // Both flags are shared pointers because the detached coroutine holds them too and must not
  // depend on this frame's locals.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(
      ex,
      [](SshChannel ch, std::shared_ptr<std::atomic<bool>> stop,
         std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
        char buf[4096];
        // The flag is looked at between reads. That is enough to stop, since the steady output
        // makes the next read return soon.
        while (!*stop) {
          auto n = co_await ch.read_some(asio::buffer(buf));
          if (!n || *n == 0) break;
        }
        co_await ch.close();
        *done = true;
      }(std::move(*noise), stop, done),
      asio::detached);
  std::string result;
  // An empty result means that no round has failed yet. Failures leave the loop and not the
  // function, so the code after it still stops the background reader.
  for (int i = 0; i < 25 && result.empty(); ++i) {
    auto bound = co_await c.request_remote_forward("localhost", 0);
    if (!bound) {
      result = "listen " + std::to_string(i) + ": " + bound.error().display();
      break;
    }
    asio::ip::tcp::socket client(ex);
    const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), *bound);
    auto [ec] = co_await client.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      result = "connect " + std::to_string(*bound) + ": " + ec.message();
      break;
    }
    auto fwd = co_await c.accept_forwarded();
    if (!fwd) result = "accept: " + fwd.error().display();
    else if (fwd->port != *bound) result = "forwarded for " + std::to_string(fwd->port) + " not " + std::to_string(*bound);
    // The channel is closed and the forward cancelled even when the port was wrong, and the first
    // failure is the one reported: a cancel error is recorded only if result is still empty.
    if (fwd) co_await fwd->channel.close();
    auto cancelled = co_await c.cancel_remote_forward("localhost", *bound);
    if (!cancelled && result.empty()) result = "cancel: " + cancelled.error().display();
  }
  *stop = true;
  asio::steady_timer t(ex);
  // The reader still uses a channel of c, so this frame must not end and destroy c before the
  // reader has closed it. The done flag is set after that close.
  while (!*done) {
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return result.empty() ? "all bound" : result;
}

TEST_F(SshChannelTest, RemoteForwardOnAnyPortAnswersTheBoundPortWhileOtherOutputFlows) {
  EXPECT_EQ(run_async(remote_forward_under_traffic(port(), kh()), kSshThreads, kSshLimit), "all bound");
}

// Closes the connection and then tries a read, a write and a new channel. All three must come back
// with an error, and shell() must still give a channel that can be called.
asio::awaitable<std::string> after_close(uint16_t port, fs::path kh) {
  auto c = co_await connect(port, kh);
  co_await c.close();
  std::string r = c.is_connected() ? "connected" : "closed";
  char buf[16];
  auto n = co_await c.shell().read_some(asio::buffer(buf));
  r += n ? "|read " + std::to_string(*n) : "|" + n.error().display();
  auto w = co_await c.shell().write_some(asio::buffer("x", 1));
  r += w ? "|wrote" : "|" + w.error().display();
  auto e = co_await c.open_exec("true");
  r += e ? "|opened" : "|" + e.error().display();
  co_return r;
}

TEST_F(SshChannelTest, ChannelsFailAfterTheConnectionIsClosed) {
  EXPECT_EQ(run_async(after_close(port(), kh()), kSshThreads, kSshLimit),
            "closed|SSH 프로토콜 오류: closed|SSH 프로토콜 오류: closed|SSH 프로토콜 오류: closed");
}

// A command line at the bound runs; one byte past it is refused before any channel opens,
// as over that bound, and the connection serves the next command.
asio::awaitable<std::string> long_commands(uint16_t port, fs::path kh) {
  auto c = co_await connect(port, kh);
  const std::size_t bound = quorvel::core::peer::kCommandLineBytes;
  std::string r;
  for (const std::size_t size : {bound, bound + 1}) {
    // ": aaa…; echo ran" prints "ran" whatever its length.
    const std::string tail = "; echo ran";
    // The fixed parts take 2 and 10 bytes and the rest is filled with 'a', so cmd is exactly size
    // bytes long. For the bound of 131,071 that makes 131,059 of them. The shell's ":" ignores its
    // arguments.
    std::string cmd = ": " + std::string(size - 2 - tail.size(), 'a') + tail;
    auto ch = co_await c.open_exec(std::move(cmd));
    if (!ch) {
      // Both the kind and the bound are checked, so a refusal over some other limit does not get
      // the "over" mark. The bound is read only for an OverLimit error.
      const bool over = ch.error().kind() == SshError::Kind::OverLimit &&
                        ch.error().bound() == quorvel::core::peer::Bound::CommandLineBytes;
      r += (over ? "|over: " : "|") + ch.error().display();
      continue;
    }
    r += "|" + co_await read_all(*ch);
  }
  // Shows that the refusal was local to that one command and left the connection able to open
  // channels.
  auto after = co_await c.open_exec("echo after");
  r += after ? "|" + co_await read_all(*after) : "|" + after.error().display();
  co_return r;
}

TEST_F(SshChannelTest, ACommandLinePastTheBoundIsRefusedBeforeItIsSent) {
  EXPECT_EQ(run_async(long_commands(port(), kh()), kSshThreads, kSshLimit),
            "|ran\n|over: SSH 프로토콜 오류: 원격 명령이 너무 깁니다 (131072 바이트, 최대 131071 바이트)|after\n");
}

}  // namespace
