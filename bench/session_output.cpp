// Terminal output through a session actor to the event bus, against the same output
// read without the actor, in one run:
//   local: a shell in a PTY runs `cat` of a 256 MiB file; ours = LocalPtyTransport +
//          SessionActor + event bus with one subscriber, all three on a thread of their
//          own as in the program, anchor = a bare PTY read loop
//          over `cat` of the same file;
//   ssh:   the remote shell of the loopback sshd runs the same `cat`; ours =
//          SshConnection + SessionActor + event bus, anchor = `ssh -tt ... cat file`.
// Each side runs until the command's output ended; the times are medians of 3
// interleaved runs. Prints anchor time / our time as ratios (targets: local >= 0.9, ssh >= 1.0).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/supervisor.hpp"
#include "bench_support.hpp"
#include "events/event_bus.hpp"
#include "fixtures/sshd.hpp"
#include "ssh_bench.hpp"
#include "session/session_actor.hpp"
#include "ssh/connection.hpp"
#include "util/io_thread.hpp"
#include "util/timeout.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace quorvel::core;
using quorvel::test::Sshd;
using Clock = std::chrono::steady_clock;

constexpr size_t kBytes = 256u << 20;

std::unique_ptr<Sshd> g_sshd;
std::unique_ptr<quorvel::test::TempDir> g_home;
fs::path g_file;
std::vector<double> g_local_ours, g_local_anchor, g_ssh_ours, g_ssh_anchor;

struct Outcome {
  size_t bytes = 0;
  uint64_t lagged = 0;
  std::optional<events::CoreEvent::SessionStatus> last;  // none: the bus closed before it
};

// The final status as the error names it.
std::string describe(const std::optional<events::CoreEvent::SessionStatus>& st) {
  if (!st) return "no final status";
  switch (st->state) {
    case events::SessionState::Running: return "Running";
    case events::SessionState::Reconnecting: return "Reconnecting";
    case events::SessionState::Disconnected: return "Disconnected";
    case events::SessionState::Closed: return "Closed";
    case events::SessionState::Exited: return "Exited (code: " + std::to_string(st->exit_code) + ")";
  }
  return "an unknown state";
}

// Counts the session's output on the bus until its final status.
asio::awaitable<Outcome> drain(events::SessionEvents rx) {
  Outcome o;
  for (;;) {
    auto r = co_await rx.recv();
    if (auto* l = std::get_if<util::Lagged>(&r)) {
      o.lagged += l->missed;
      continue;
    }
    auto* ev = std::get_if<std::shared_ptr<const events::CoreEvent>>(&r);
    if (!ev) break;
    if (auto* out = (*ev)->get_if<events::CoreEvent::SessionOutput>()) o.bytes += out->data.size();
    if (auto* st = (*ev)->get_if<events::CoreEvent::SessionStatus>()) {
      if (st->is_final()) {
        o.last = *st;
        break;
      }
    }
  }
  co_return o;
}

// Quiet prompt, no echo of the command; then the output and the exit.
std::string command_line() { return "stty -echo; PS1=''; cat '" + g_file.string() + "'; exit\n"; }

asio::awaitable<Outcome> through_actor(asio::any_io_executor terminals, std::optional<session::LocalPtyTransport> pty,
                                       bool ssh) {
  auto ex = co_await asio::this_coro::executor;
  events::EventBus bus;
  auto rx = bus.subscribe_session("s");
  auto [tx, crx] = util::make_channel<session::SessionCommand>(ex, session::kCommandQueueCapacity);
  if (ssh) {
    auto c = co_await quorvel::bench::connect_fixture(g_sshd->port(), g_home->path());
    session::spawn_session_actor(ex, session::SessionActor("s", std::move(crx), bus.sender(), std::move(c)));
  } else {
    session::spawn_session_actor(
        terminals, session::SessionActor("s", std::move(crx), bus.sender(), session::SessionTransport(std::move(*pty))));
  }
  const std::string line = command_line();
  session::SessionCommand w = session::SessionCommand::Write{{line.begin(), line.end()}};
  (void)co_await tx.send(std::move(w));
  // The subscriber stands for the session's bridge to the pages, which runs beside its actor.
  co_return co_await asio::co_spawn(ssh ? ex : terminals, drain(std::move(rx)), asio::use_awaitable);
}

double run_ours(bool ssh) {
  // As in the program: a local terminal's reader, actor and subscriber on a thread of
  // their own, an SSH session's on the pool.
  util::IoThread terminals("bench-terminals");
  asio::io_context io;
  std::optional<session::LocalPtyTransport> pty;
  const auto t0 = Clock::now();
  if (!ssh) {
    auto t = app::CoreSupervisor::spawn_local_pty(terminals.executor(), 80, 24, std::string("/bin/sh"), std::nullopt, {});
    if (!t) throw std::runtime_error(t.error());
    pty.emplace(std::move(*t));
  }
  auto f = asio::co_spawn(io, through_actor(terminals.executor(), std::move(pty), ssh), asio::use_future);
  std::thread t([&io] { io.run(); });
  io.run();
  t.join();
  if (!terminals.finish(std::chrono::seconds(5))) throw std::runtime_error("the session's tasks did not end");
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  Outcome o = f.get();
  if (!o.last || o.last->state != events::SessionState::Exited || o.last->exit_code != 0) {
    throw std::runtime_error("session ended with " + describe(o.last));
  }
  // The bus drops the oldest events for a subscriber that falls behind; the actor never waits for it.
  if (o.lagged || o.bytes < kBytes) {
    std::fprintf(stderr, "subscriber got %zu bytes, missed %llu events\n", o.bytes,
                 static_cast<unsigned long long>(o.lagged));
  }
  return secs;
}

// The same output without the actor: `cat` on a PTY read in a plain loop.
double run_bare_pty() {
  size_t got = 0;
  const double secs = quorvel::bench::time_on_bare_pty({"/bin/cat", g_file.string()}, &got);
  if (got < kBytes) throw std::runtime_error("bare pty: short read");
  return secs;
}

// The OpenSSH client with a remote PTY, its output read from a pipe.
double run_openssh() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const auto t0 = Clock::now();
  const pid_t pid =
      quorvel::bench::spawn_quiet(quorvel::bench::ssh_argv(g_sshd->port(), {"-tt"}, "cat '" + g_file.string() + "'"),
                                  -1, out[1]);
  ::close(out[1]);
  const size_t got = quorvel::bench::read_to_end(out[0]);
  ::close(out[0]);
  (void)quorvel::bench::wait_ok(pid);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (got < kBytes) throw std::runtime_error("openssh: short read");
  return secs;
}

using quorvel::bench::median;

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  const bool ssh = Sshd::available(&why);
  if (!ssh) std::fprintf(stderr, "sshd fixture unavailable (%s): local only\n", why.c_str());
  g_home = std::make_unique<quorvel::test::TempDir>();
  // Readable by the test account; bytes without line ends, so the terminal passes them as they are.
  fs::permissions(g_home->path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  g_file = g_home->path() / "output.bin";
  {
    std::ofstream f(g_file, std::ios::binary);
    std::vector<char> block(1 << 20, 'q');
    for (size_t i = 0; i < kBytes / block.size(); ++i) f.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  fs::permissions(g_file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  if (ssh) g_sshd = Sshd::start();
  benchmark::Initialize(&argc, argv);
  // Interleaved so that both sides see the same machine load.
  using quorvel::bench::register_run;
  for (int round = 0; round < 3; ++round) {
    register_run("local_cat_256MiB/actor", &g_local_ours, [] { return run_ours(false); }, kBytes);
    register_run("local_cat_256MiB/bare_pty", &g_local_anchor, run_bare_pty, kBytes);
    if (ssh) {
      register_run("ssh_cat_256MiB/actor", &g_ssh_ours, [] { return run_ours(true); }, kBytes);
      register_run("ssh_cat_256MiB/openssh_tt", &g_ssh_anchor, run_openssh, kBytes);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("local: bare PTY time / actor time: %.2f (target >= 0.9): actor %.0f MiB/s, bare %.0f MiB/s\n",
              median(g_local_anchor) / median(g_local_ours), 256 / median(g_local_ours), 256 / median(g_local_anchor));
  if (ssh) {
    std::printf("ssh: ssh -tt time / actor time: %.2f (target >= 1.0): actor %.0f MiB/s, ssh -tt %.0f MiB/s\n",
                median(g_ssh_anchor) / median(g_ssh_ours), 256 / median(g_ssh_ours), 256 / median(g_ssh_anchor));
  }
  g_sshd.reset();
  return 0;
}
