/*
 * Starts real programs and checks how they are found, what they inherit, how their end is reported
 * and what dropping the handle does. AsyncRunner supplies the executor a child is spawned on and
 * runs the coroutines that read or wait. Output goes through read_all, which returns at end of
 * file, so each holder of the pipe's write end has to close it first.
 */
#include "util/child_process.hpp"

#include "support/async_run.hpp"
#include "support/process_probe.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace asio = boost::asio;
using quorvel::core::util::ChildProcess;
using quorvel::core::util::ExitStatus;
using quorvel::core::util::SpawnOptions;
using quorvel::test::AsyncRunner;
using quorvel::test::process_gone;

namespace {

// Takes over the descriptor and closes it with the frame. as_tuple delivers the error as a value,
// so the end of file that stops the read does not throw and the text gathered so far is returned.
asio::awaitable<std::string> read_all(asio::posix::stream_descriptor d) {
  std::string out;
  auto [ec, n] = co_await asio::async_read(d, asio::dynamic_buffer(out), asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
  co_return out;
}

struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    // mkdtemp writes the unique name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qv-child-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
};

}  // namespace

TEST(ChildProcess, BareNameIsFoundInTheChildsOwnPath) {
  ScratchDir dir;
  auto script = dir.path / "qv-only-here";
  // The temporary stream closes at the end of this statement; running a script that is still open
  // for writing would fail.
  std::ofstream(script) << "#!/bin/sh\necho found \"$1\"\n";
  ::chmod(script.c_str(), 0755);
  AsyncRunner rt;
  // The caller's PATH does not hold the directory; the child's overlay does.
  auto child = ChildProcess::spawn(rt.executor(), SpawnOptions{"qv-only-here", {"a b"}, {{"PATH", dir.path.string() + ":/bin:/usr/bin"}}});
  ASSERT_TRUE(child) << child.error();
  // The argument contains a space and must arrive as one $1.
  auto out = rt.run(read_all(child->take_stdout()));
  EXPECT_EQ(out, "found a b\n");

  // Same name without the overlay: the search itself fails, so the error names no system call.
  auto missing = ChildProcess::spawn(rt.executor(), SpawnOptions{"qv-only-here", {}, {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(ChildProcess, SpawnFailureNamesTheCall) {
  ScratchDir dir;
  // Executable, found, yet nothing the kernel can run: the exec itself fails.
  auto junk = dir.path / "qv-junk";
  std::ofstream(junk) << "\x01\x02\x03\x04 not a program\n";
  ::chmod(junk.c_str(), 0755);
  auto file = dir.path / "qv-file";
  std::ofstream(file) << "not a directory\n";
  struct Case {
    std::string program, working_dir, error;
  };
  const Case cases[] = {
      {junk.string(), "", "execve: Exec format error"},
      // The change of directory before the exec is named as such.
      {"/bin/true", file.string(), "chdir: Not a directory"},
      {"/bin/true", (dir.path / "gone").string(), "chdir: No such file or directory"},
  };
  AsyncRunner rt;
  for (const auto& c : cases) {
    SpawnOptions options{c.program, {}, {}};
    options.working_dir = c.working_dir;
    auto child = ChildProcess::spawn(rt.executor(), std::move(options));
    ASSERT_FALSE(child) << c.error;
    EXPECT_EQ(child.error(), c.error);
  }
}

TEST(ChildProcess, GetsOnlyItsThreeStreamsAndItsOwnGroup) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // A number below 3 would be one of the standard streams and show nothing about inheritance.
  ASSERT_GE(leaked, 3);
  AsyncRunner rt;
  // ls holds one descriptor of its own (3) for the directory it lists.
  auto ls = ChildProcess::spawn(rt.executor(), SpawnOptions{"ls", {"/proc/self/fd"}, {}});
  ASSERT_TRUE(ls) << ls.error();
  EXPECT_EQ(rt.run(read_all(ls->take_stdout())), "0\n1\n2\n3\n");
  ::close(leaked);

  auto cat = ChildProcess::spawn(rt.executor(), SpawnOptions{"cat", {"/proc/self/stat"}, {}});
  ASSERT_TRUE(cat);
  // The command name stands in parentheses and may itself contain spaces or a closing one, so
  // parsing starts after the last ')' and the space behind it.
  std::string stat = rt.run(read_all(cat->take_stdout()));
  // Fields after the command name: state, ppid, pgrp.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state, ppid, pgrp;
  rest >> state >> ppid >> pgrp;
  // A group id equal to the process id means the child leads its own group.
  EXPECT_EQ(pgrp, std::to_string(cat->pid()));
}

TEST(ChildProcess, WaitHonoursItsLimitAndReportsExitCodesAndSignals) {
  AsyncRunner rt;
  // One of code and signal is set in each case: "exit 3" gives code 3, while a shell that kills
  // itself with -9 gives signal 9 and no code.
  struct Case {
    const char* script;
    std::optional<int> code, signal;
  } cases[] = {{"exit 3", 3, std::nullopt}, {"kill -9 $$", std::nullopt, 9}, {"exit 0", 0, std::nullopt}};
  for (const auto& c : cases) {
    auto child = ChildProcess::spawn(rt.executor(), SpawnOptions{"sh", {"-c", c.script}, {}});
    ASSERT_TRUE(child);
    auto st = rt.run(child->wait_for(std::chrono::seconds(10)));
    ASSERT_TRUE(st) << c.script;
    EXPECT_EQ(st->code, c.code) << c.script;
    EXPECT_EQ(st->signal, c.signal) << c.script;
    EXPECT_TRUE(child->reaped());
  }

  // A wait that ignored its limit would outlast the runner's bound (20 s) and throw.
  auto slow = ChildProcess::spawn(rt.executor(), SpawnOptions{"sleep", {"600"}, {}});
  ASSERT_TRUE(slow);
  auto st = rt.run(slow->wait_for(std::chrono::milliseconds(100)), std::chrono::seconds(20));
  // Running out of time is an empty result, not an exit status, and leaves the child unreaped.
  EXPECT_FALSE(st);
  EXPECT_FALSE(slow->reaped());
}

TEST(ChildProcess, DroppingTheHandleKillsTheGroupAndReaps) {
  AsyncRunner rt;
  pid_t pid = -1;
  std::string grandchild;
  {
    // The shell prints the id of its background sleep and then closes its own stdout. The sleep's
    // output is redirected, so the pipe reaches end of file while both still run, and the final
    // wait keeps the shell alive until the handle is dropped.
    auto child = ChildProcess::spawn(rt.executor(), SpawnOptions{"sh", {"-c", "sleep 30 >/dev/null 2>&1 & echo $!; exec 1>&-; wait"}, {}});
    ASSERT_TRUE(child);
    pid = child->pid();
    grandchild = rt.run(read_all(child->take_stdout()));
  }
  // Reaped: the id no longer names a process (a zombie would still answer kill 0).
  EXPECT_NE(::kill(pid, 0), 0);
  ASSERT_FALSE(grandchild.empty());
  // The sleep was started by the shell, so killing the shell alone would leave it running. stoi
  // stops at the newline that echo added.
  EXPECT_TRUE(process_gone(std::stoi(grandchild)));
}
