// Remote file operations against the loopback sshd: listing, reads, writes and the exec
// primitive, with hostile names; and the BSD forms of the commands on a server whose
// PATH holds shims that reject the GNU options.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "fixtures/sshd.hpp"
#include "fixtures/sshd_test.hpp"
#include "integration/ssh/ssh_test_util.hpp"
#include "ssh/connection.hpp"
#include "ssh/remote_commands.hpp"
#include "ssh/remote_exec.hpp"
#include "support/async_run.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using quorvel::core::ssh::FileContent;
using quorvel::core::ssh::RemoteEntry;
using quorvel::core::ssh::SshConnection;
using quorvel::core::ssh::SshError;
using quorvel::core::util::shell_quote;
using quorvel::test::Sshd;

// The length comes from the view and not from a terminator, so zero bytes are kept; text() is the
// exact reverse.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// The standard fixes the output of mt19937 for a given seed, so each run gets the same bytes and a
// failure can be repeated.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// Keeps the listing's order, so comparing with a vector checks the sorting as well as the names.
std::vector<std::string> names(const std::vector<RemoteEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// One connection per test and a fresh directory in the test account's home.
class RemoteFilesBase {
 protected:
  // A failed ASSERT returns from this function only. When SetUp calls it, gtest then skips the
  // test body but still runs TearDown, so close() has to cope with a missing connection or
  // directory.
  void open(uint16_t port, const quorvel::core::ssh::ConnectOptions& options) {
    auto c = runner_.run(quorvel::core::ssh::connect_with_plan(
        quorvel::test::direct_plan("127.0.0.1", port, Sshd::user(), quorvel::test::ssh_password()), options));
    ASSERT_TRUE(c) << c.error().display();
    conn_.emplace(std::move(c->connection));
    // Made through the connection, so the test account owns it. The remote shell expands $HOME and
    // mktemp fills in the X's; the trailing newline of its output is trimmed below.
    auto made = exec("mktemp -d \"$HOME/qrf.XXXXXX\"");
    ASSERT_TRUE(made) << made.error().display();
    dir_ = std::string(quorvel::core::util::trim_ascii(*made));
    // The last path component alone, for tests that reach the directory by way of "~/" or a path
    // relative to home.
    base_ = fs::path(dir_).filename().string();
  }
  void close() {
    // Without a connection there is nothing to undo: the test was skipped or the login failed.
    // Otherwise the order matters, since removing the directory still needs the open connection.
    if (!conn_) return;
    if (!dir_.empty()) (void)exec("rm -rf -- " + shell_quote(dir_));
    runner_.run(conn_->close());
    conn_.reset();
  }

  // This and the helpers below run one coroutine to its end on runner_, so test bodies read as
  // plain sequential code. They dereference conn_ and may be called only between open() and
  // close().
  quorvel::core::util::Expected<std::string, SshError> exec(std::string command) { return runner_.run(conn_->exec_command(std::move(command))); }
  auto list(std::string path) { return runner_.run(conn_->exec_list_dir(std::move(path))); }
  // The default limit is 10 MiB (10 * 1024 * 1024), enough for the largest file written here,
  // which is 5 MiB.
  auto read(std::string path, uint64_t max = 10485760) { return runner_.run(conn_->read_file(std::move(path), max)); }
  auto write(std::string path, std::string_view content) {
    return runner_.run(conn_->write_file(std::move(path), bytes(content)));
  }
  std::string at(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // A path that is no directory lists as ls lists it: a file (or a link to one) as its
  // one entry, named as given; a missing path fails with ls's status 2, whichever
  // shell the account has.
  void expect_listings_of_no_directory() {
    // Five bytes of content give the size expected below for both paths. The link must report 5
    // and no symlink flag, which shows that it was followed.
    ASSERT_TRUE(write(at("one file.txt"), "12345"));
    ASSERT_TRUE(exec("ln -s 'one file.txt' " + shell_quote(at("to-file"))));
    for (const std::string& path : {at("one file.txt"), at("to-file")}) {
      SCOPED_TRACE(path);
      auto listed = list(path);
      EXPECT_TRUE(listed) << listed.error().display();
      // Goes on to the next path instead of dereferencing a failed result.
      if (!listed) continue;
      EXPECT_EQ(listed->first, path);
      ASSERT_EQ(listed->second.size(), 1u);
      const auto& e = listed->second[0];
      EXPECT_EQ(e.name, path);
      EXPECT_FALSE(e.is_dir || e.is_symlink);
      EXPECT_EQ(e.size, 5u);
      EXPECT_EQ(e.owner, Sshd::user());
    }
    // Three ways for a path not to exist: a missing name, a name below a missing directory, and a
    // name below a regular file. All must give status 2 with no text after the colon.
    for (const std::string& path : {at("missing"), at("missing/deeper"), at("one file.txt/below")}) {
      SCOPED_TRACE(path);
      auto missing = list(path);
      ASSERT_FALSE(missing);
      EXPECT_EQ(missing.error().display(), "원격 명령 실행 실패 (종료 코드 2): ");
    }
  }

  // Declared before conn_, so it is destroyed after it and outlives the connection it drives.
  quorvel::test::AsyncRunner runner_{2};
  // Empty before open() and after close(), which is how close() knows whether there is work to do.
  std::optional<SshConnection> conn_;
  std::string dir_;
  std::string base_;
};


class RemoteFilesTest : public quorvel::test::SharedSshdTest<RemoteFilesTest>, protected RemoteFilesBase {
 protected:
  void SetUp() override {
    SharedSshdTest::SetUp();
    // A skip inside the base SetUp returns from that function only, so it has to be checked here
    // before a port is used.
    if (!IsSkipped()) open(port(), opts());
  }
  void TearDown() override { close(); }
};

TEST_F(RemoteFilesTest, ListingKeepsQuotedBlankAndLinkNamesInOrderAndTildeIsHome) {
  // Each file contains its own name, so its size is known: "my notes.txt" must list as 12 bytes.
  for (const char* name : {"it's.txt", "my notes.txt", "a'$(id)'.png", "alpha", "Beta"}) {
    ASSERT_TRUE(write(at(name), name)) << name;
  }
  ASSERT_TRUE(exec("mkdir -- " + shell_quote(at("Sub")) + " && ln -s Sub " + shell_quote(at("link")) +
                   " && : > " + shell_quote(at("Sub/inner"))));

  auto listed = list(dir_);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(listed->first, dir_);
  const auto& entries = listed->second;
  // Directories come first, then the rest without regard to case, which puts "alpha" before
  // "Beta". The link points to a directory but sorts among the files, because is_dir is false for
  // it.
  EXPECT_EQ(names(entries), (std::vector<std::string>{"Sub", "a'$(id)'.png", "alpha", "Beta", "it's.txt", "link",
                                                      "my notes.txt"}));
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_TRUE(entries[0].is_dir);
  EXPECT_FALSE(entries[0].is_symlink);
  EXPECT_TRUE(entries[5].is_symlink);
  EXPECT_FALSE(entries[5].is_dir);
  EXPECT_EQ(entries[5].symlink_target, std::optional<std::string>("Sub"));
  EXPECT_EQ(entries[6].size, std::string("my notes.txt").size());
  EXPECT_EQ(entries[6].owner, Sshd::user());
  // Nine characters are the three rwx groups; the type letter that ls prints in front is not part
  // of the field.
  EXPECT_EQ(entries[6].permissions.size(), 9u);
  EXPECT_TRUE(std::regex_match(entries[6].modified, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d)")))
      << entries[6].modified;

  auto home = list("~");
  ASSERT_TRUE(home) << home.error().display();
  // The returned path is the resolved one, not the "~" that was passed in.
  EXPECT_EQ(home->first, Sshd::user_home().string());
  const auto in_home = names(home->second);
  EXPECT_NE(std::find(in_home.begin(), in_home.end(), base_), in_home.end());

  auto under_home = list("~/" + base_);
  ASSERT_TRUE(under_home);
  EXPECT_EQ(under_home->first, dir_);

  // A link to a directory lists the directory it points to.
  auto through_link = list(at("link"));
  ASSERT_TRUE(through_link);
  EXPECT_EQ(names(through_link->second), std::vector<std::string>{"inner"});

  auto missing = list(at("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display().rfind("원격 명령 실행 실패 (종료 코드 ", 0), 0u)
      << missing.error().display();
}

TEST_F(RemoteFilesTest, AFileListsAsItsOneEntryAndAMissingPathFailsWithStatusTwo) {
  expect_listings_of_no_directory();
}

// Names made here (as root) and handed to the test account.
void give_to_user(const fs::path& p) {
  const passwd* pw = ::getpwnam(Sshd::user().c_str());
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::lchown(p.c_str(), pw->pw_uid, pw->pw_gid), 0) << p;
}

TEST_F(RemoteFilesTest, ListedNamesAreByteExactAndNoNameForgesAnEntry) {
  // The text after the newline looks like a complete line of `ls -l`, so a parser that works by
  // lines would report a second file called FAKE_ENTRY.
  const std::string forged = "evil\n-rw-r--r-- 1 root root 0 Jan  1 00:00 FAKE_ENTRY";
  const std::vector<std::string> files = {forged, "  lead", "trail ", "\xFF\xFE raw", "tab\there", "a -> b"};
  for (const auto& name : files) {
    // Created directly on the file system instead of through write(), so the listing is tested
    // apart from the quoting that remote writes need.
    std::ofstream(fs::path(dir_) / name) << "x";
    give_to_user(fs::path(dir_) / name);
  }
  const std::string spaced = " sp dir ";
  fs::create_directory(fs::path(dir_) / spaced);
  give_to_user(fs::path(dir_) / spaced);
  // Both the newline and the " -> " are in the target, so neither can be used to find where it
  // ends.
  fs::create_symlink("new\nline -> target", fs::path(dir_) / "nl-link");
  give_to_user(fs::path(dir_) / "nl-link");

  auto listed = list(dir_);
  ASSERT_TRUE(listed) << listed.error().display();
  // The exact vector also proves that there are no additional entries. After the directory, the
  // leading blank sorts before letters and the byte 0xFF after them.
  EXPECT_EQ(names(listed->second), (std::vector<std::string>{spaced, "  lead", "a -> b", forged, "nl-link",
                                                             "tab\there", "trail ", "\xFF\xFE raw"}));
  for (const auto& e : listed->second) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.owner, Sshd::user());
    EXPECT_EQ(e.group, Sshd::user());
    EXPECT_TRUE(std::regex_match(e.modified, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d)"))) << e.modified;
    if (e.name == "nl-link") {
      EXPECT_TRUE(e.is_symlink);
      EXPECT_EQ(e.symlink_target, std::optional<std::string>("new\nline -> target"));
      // Linux gives every symlink this mode, whatever its target allows.
      EXPECT_EQ(e.permissions, "rwxrwxrwx");
    } else if (e.name == spaced) {
      EXPECT_TRUE(e.is_dir);
      EXPECT_EQ(e.symlink_target, std::nullopt);
    } else {
      EXPECT_FALSE(e.is_dir || e.is_symlink);
      EXPECT_EQ(e.size, 1u);
      EXPECT_EQ(e.permissions.size(), 9u);
      EXPECT_EQ(e.symlink_target, std::nullopt);
    }
  }
  // A directory whose name begins and ends with blanks resolves to itself.
  auto inside = list(at(spaced));
  ASSERT_TRUE(inside) << inside.error().display();
  // If the blanks were trimmed anywhere on the way, this path would name a directory that does not
  // exist.
  EXPECT_EQ(inside->first, at(spaced));
  EXPECT_TRUE(inside->second.empty());
}

TEST_F(RemoteFilesTest, ReadsAtTheLimitAndRefusesOneByteOver) {
  ASSERT_TRUE(write(at("t.txt"), std::string(1000, 'x')));
  // The explicit length 2 is needed because the string would otherwise end at the zero byte.
  ASSERT_TRUE(write(at("b.bin"), std::string("\xFF\x00", 2)));

  // The limit is inclusive: 1000 bytes pass with a maximum of 1000 and fail with 999, and the
  // message then gives both numbers.
  auto exact = read(at("t.txt"), 1000);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size, 1000u);
  EXPECT_EQ(exact->data, bytes(std::string(1000, 'x')));
  EXPECT_TRUE(exact->is_text);
  EXPECT_EQ(exact->mime_type, "text/plain");

  auto over = read(at("t.txt"), 999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "파일이 너무 큽니다: 1000 바이트 (최대 999 바이트)");

  auto binary = read(at("b.bin"), 2);
  ASSERT_TRUE(binary) << binary.error();
  EXPECT_EQ(binary->data, bytes(std::string("\xFF\x00", 2)));
  EXPECT_FALSE(binary->is_text);
  EXPECT_EQ(read(at("b.bin"), 1).error(), "파일이 너무 큽니다: 2 바이트 (최대 1 바이트)");

  // A file that reports size 0 and then delivers more is cut off past the limit.
  auto growing = read("/proc/self/status", 100);
  ASSERT_FALSE(growing);
  // Only the start is compared, since the byte count of this generated file is not fixed.
  EXPECT_EQ(growing.error().rfind("파일이 너무 큽니다: ", 0), 0u) << growing.error();
}

TEST_F(RemoteFilesTest, WritesAreByteExactAndReadBackEqual) {
  struct Case {
    const char* name;
    std::string content;
    // With nullopt the test leaves the text verdict unchecked.
    std::optional<bool> is_text;  // a lone "a" is too short for `file` to call it text
  };
  const std::vector<Case> cases = {
      {"one", "a", std::nullopt},
      {"ff00", std::string("\xFF\x00", 2), false},
      {"five-mib", random_bytes(5 << 20, 7), false},
      {"trailing-newline", "line\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = write(at(c.name), c.content);
    ASSERT_TRUE(w) << w.error();
    // Read from the disk without SSH, so an error in write() cannot be hidden by a matching one in
    // read().
    EXPECT_EQ(quorvel::test::read_text(fs::path(at(c.name))), c.content);
    auto r = read(at(c.name));
    ASSERT_TRUE(r) << r.error();
    if (c.is_text) {
      EXPECT_EQ(r->is_text, *c.is_text);
    }
    EXPECT_EQ(r->size, c.content.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print 5 MiB of random bytes.
    EXPECT_TRUE(text(r->data) == c.content);
  }
  // Replacing keeps nothing of the old content.
  ASSERT_TRUE(write(at("one"), ""));
  EXPECT_EQ(fs::file_size(at("one")), 0u);
}

TEST_F(RemoteFilesTest, HostileNamesAreNeverRunAndRoundTrip) {
  // Several of these would create a file called "pwned" if a shell evaluated them; the others
  // break simple quoting, resemble options or split a line.
  const std::vector<std::string> hostile = {
      "it's.txt", "my notes.txt", "a'$(id)'.png", "$(touch pwned)", "`touch pwned`", "x;touch pwned",
      "-n",       "--help",       "new\nline",    "'",              "\\'\"",
  };
  for (const auto& name : hostile) {
    SCOPED_TRACE(name);
    // The content includes the name, so two names that ended up as the same file would be noticed
    // when read back.
    auto w = write(at(name), "v:" + name);
    ASSERT_TRUE(w) << w.error();
    auto r = read(at(name));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(text(r->data), "v:" + name);
  }
  // Relative paths that start with "-" (from the home directory).
  const std::string dash_dir = "-" + base_;
  ASSERT_TRUE(exec("mkdir -- " + shell_quote(dash_dir)));
  // The three results are collected first and checked after the directory is removed. A failing
  // ASSERT in between would leave it behind, because it lies outside dir_ and close() does not
  // delete it.
  auto dash_write = write(dash_dir + "/-f", "dash");
  auto dash_read = read(dash_dir + "/-f");
  auto dash_list = list(dash_dir);
  (void)exec("rm -rf -- " + shell_quote(dash_dir));
  ASSERT_TRUE(dash_write) << dash_write.error();
  ASSERT_TRUE(dash_read) << dash_read.error();
  EXPECT_EQ(text(dash_read->data), "dash");
  ASSERT_TRUE(dash_list) << dash_list.error().display();
  EXPECT_EQ(dash_list->first, (Sshd::user_home() / dash_dir).string());
  EXPECT_EQ(names(dash_list->second), std::vector<std::string>{"-f"});
  auto listed = list(dir_);
  ASSERT_TRUE(listed);
  // "uid=" is what `id` prints, so it would appear in a name if `$(id)` had been run.
  for (const auto& e : listed->second) EXPECT_EQ(e.name.find("uid="), std::string::npos) << e.name;
  // Both places are checked because a `touch` with a relative name writes to the session's working
  // directory, which is the account's home and not dir_.
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "pwned"));
  EXPECT_FALSE(fs::exists(Sshd::user_home() / "pwned"));
}

TEST_F(RemoteFilesTest, NonRegularMissingAndUnwritableFilesGetTheirErrors) {
  ASSERT_TRUE(exec("mkfifo -- " + shell_quote(at("fifo")) + " && mkdir -- " + shell_quote(at("d"))));
  // A fifo without a writer would block the reader and /dev/zero never ends, so the file type has
  // to be settled before any content is read.
  for (const std::string& path : {at("fifo"), std::string("/dev/zero"), at("d")}) {
    SCOPED_TRACE(path);
    auto r = read(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "원격 명령 실행 실패 (종료 코드 3): 일반 파일이 아닙니다: " + path);
  }
  EXPECT_EQ(read(at("missing")).error(), "원격 명령 실행 실패 (종료 코드 1): ");
  auto into_dir = write(at("d"), "x");
  ASSERT_FALSE(into_dir);
  EXPECT_EQ(into_dir.error().rfind("파일 쓰기 실패: 원격 명령 실행 실패 (종료 코드 ", 0), 0u) << into_dir.error();
  // Writing does not create missing parent directories; exec_ensure_dir is the call that does.
  auto no_parent = write(at("none/x"), "x");
  ASSERT_FALSE(no_parent);
  EXPECT_FALSE(fs::exists(at("none")));
}

TEST_F(RemoteFilesTest, ExecReportsExitCodesSignalsAndLossyOutput) {
  struct Case {
    std::string command, want;
  };
  // A failing command puts its output into the message. Death by signal n is shown as 128 + n, so
  // SIGKILL (9) gives 137. The byte 0xFF is not valid UTF-8 and becomes U+FFFD, that is EF BF BD;
  // the literal is split there because the "b" would otherwise be read as a further hex digit.
  const std::vector<Case> cases = {
      {"printf out; exit 3", "원격 명령 실행 실패 (종료 코드 3): out"},
      {"kill -KILL $$", "원격 명령 실행 실패 (종료 코드 137): SIGKILL 시그널로 종료됨"},
      {"printf 'a\\377b'", "a\xEF\xBF\xBD" "b"},
      {"true", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = exec(c.command);
    EXPECT_EQ(r ? *r : r.error().display(), c.want);
  }
  // Two levels are created in one call, with the tilde expanded while the blank and the quote stay
  // literal.
  auto made = runner_.run(conn_->exec_ensure_dir("~/" + base_ + "/new dir/it's"));
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_TRUE(fs::is_directory(fs::path(dir_) / "new dir" / "it's"));
}

// The expected size (a size query's answer) only sizes the buffer: output that grows
// past it, or stays far below it, arrives whole and in order. A reported size is
// believed up to 1 GiB.
TEST_F(RemoteFilesTest, OutputArrivesWholeWhateverSizeWasExpected) {
  std::string numbers;
  for (int i = 1; i <= 2000000; ++i) numbers += std::to_string(i) + "\n";  // about 15 MiB
  struct Case {
    uint64_t expected;
    std::string command, want;
  };
  // The output has 14,888,896 bytes. The first case expects exactly that, the second only
  // 9,437,184, so the buffer must grow. The last two claim 4 GiB, once with the long output and
  // once with three bytes.
  const std::vector<Case> cases = {
      {numbers.size(), "seq 1 2000000", numbers},
      {9u << 20, "seq 1 2000000", numbers},
      {uint64_t{4} << 30, "seq 1 2000000", numbers},
      {uint64_t{4} << 30, "printf abc", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    quorvel::core::ssh::detail::ExecRun run;
    run.expected_output = c.expected;
    auto r = runner_.run(quorvel::core::ssh::detail::run_exec(&*conn_, c.command, std::move(run)));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->output.size(), c.want.size());
    EXPECT_TRUE(r->output == c.want);
    // Checks that the 4 GiB claim did not lead to a reservation of that size.
    EXPECT_LE(r->output.capacity(), size_t{1} << 30);
  }
}

// A server whose commands run under bash, as for an account whose login shell is
// bash (the test account's is /bin/sh, whose failed cd says 2 where bash's says 1).
class BashShellTest : public quorvel::test::SshdTest, protected RemoteFilesBase {
 protected:
  static void SetUpTestSuite() {
    // Returning early leaves sshd_ null, and SetUp turns that into a skip for each test.
    if (!Sshd::available() || !fs::exists("/bin/bash")) return;
    Sshd::Options o;
    // sshd puts the client's command in SSH_ORIGINAL_COMMAND, and bash then interprets it as its
    // own -c script.
    o.extra_config = {"ForceCommand exec /bin/bash -c \"$SSH_ORIGINAL_COMMAND\""};
    sshd_ = Sshd::start(o);
  }
  static void TearDownTestSuite() { sshd_.reset(); }
  void SetUp() override {
    SshdTest::SetUp();
    if (IsSkipped()) return;
    // GTEST_SKIP returns from SetUp, so the null sshd_ is not dereferenced below.
    if (!sshd_) GTEST_SKIP() << "sshd fixture or bash unavailable";
    open(sshd_->port(), opts());
  }
  void TearDown() override { close(); }

  // Static because one server is shared by all tests of the suite; each test still opens its own
  // connection.
  static inline std::unique_ptr<Sshd> sshd_;
};

TEST_F(BashShellTest, AFileListsAsItsOneEntryAndAMissingPathFailsWithStatusTwo) {
  // Other shells leave BASH_VERSION unset and print an empty line. Since exec() may also fail,
  // value_or turns that into an empty string and fails the check too.
  ASSERT_EQ(exec("echo $BASH_VERSION").value_or("").empty(), false) << "not bash";
  expect_listings_of_no_directory();
}

// GNU options rejected as a BSD userland would: find without -printf, ls without
// --time-style, stat without -c, and no base64 at all (OpenSSL serves instead).
class BsdToolsTest : public quorvel::test::SshdTest, protected RemoteFilesBase {
 protected:
  static void SetUpTestSuite() {
    if (!Sshd::available()) return;
    shims_ = quorvel::test::make_shims_dir("qshim");
    if (shims_.empty()) return;
    // Stops at the GNU option with status 2 and hands everything else to the real ls. The full
    // path keeps the shim from finding itself through PATH.
    shim("ls",
         "for a in \"$@\"; do case \"$a\" in --time-style=*) echo \"ls: unrecognized option $a\" >&2; exit 2;; esac; "
         "done\nexec /bin/ls \"$@\"\n");
    // Accepts the BSD form and translates it for the GNU stat underneath: `stat -L -f%z -- f`
    // becomes `/usr/bin/stat -L -c%s -- f`. Other options, `-c%s` among them, exit with 1, and so
    // does a call that does not ask for the size.
    shim("stat",
         "follow=\nsize=\nwhile [ $# -gt 0 ]; do case \"$1\" in -L) follow=-L;; -f%z) size=1;; --) shift; break;; "
         "-*) echo \"stat: illegal option -- $1\" >&2; exit 1;; *) break;; esac; shift; done\n"
         "[ -n \"$size\" ] || exit 1\nexec /usr/bin/stat $follow -c%s -- \"$@\"\n");
    // Status 127 is what a shell reports for a command it cannot find.
    shim("base64", "echo 'base64: command not found' >&2\nexit 127\n");
    shim("find",
         "for a in \"$@\"; do case \"$a\" in -printf) echo \"find: -printf: unknown primary or operator\" >&2; exit 1;; "
         "esac; done\nexec /usr/bin/find \"$@\"\n");
    // Started after all four shims are in place, so no session can see a partly filled directory.
    sshd_ = quorvel::test::start_sshd_with_shims(shims_);
  }
  static void TearDownTestSuite() { quorvel::test::stop_sshd_with_shims(sshd_, shims_); }
  static void shim(const char* name, const std::string& body) {
    const auto p = shims_ / name;
    // The temporary stream closes the script before its mode is set to 755, which lets the test
    // account read and execute it.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  }
  void SetUp() override {
    SshdTest::SetUp();
    if (IsSkipped()) return;
    if (!sshd_) GTEST_SKIP() << "sshd fixture unavailable";
    open(sshd_->port(), opts());
  }
  void TearDown() override { close(); }

  static inline fs::path shims_;
  static inline std::unique_ptr<Sshd> sshd_;
};

TEST_F(BsdToolsTest, ListingReadAndDownloadUseTheFallbacks) {
  // The shims really are in the way.
  auto gnu = exec("stat -c%s /dev/null");
  ASSERT_FALSE(gnu);
  ASSERT_TRUE(write(at("my notes.txt"), "hello"));
  // 5000 random bytes, so a fallback that alters binary data or line ends would show.
  const std::string blob = random_bytes(5000, 3);
  ASSERT_TRUE(write(at("blob.bin"), blob));

  auto listed = list(dir_);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(names(listed->second), (std::vector<std::string>{"blob.bin", "my notes.txt"}));
  for (const auto& e : listed->second) {
    // Without --time-style the date keeps the short form of ls: month, day, and then a time or a
    // year, as in "Jan 5 14:03" or "Jan 5 2023".
    EXPECT_TRUE(std::regex_match(e.modified, std::regex(R"([A-Z][a-z]{2} \d{1,2} (\d\d:\d\d|\d{4}))"))) << e.modified;
  }

  auto t = read(at("my notes.txt"), 5);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(text(t->data), "hello");
  // The size limit has to hold on this path as well, where the size comes from `stat -f%z`.
  EXPECT_EQ(read(at("my notes.txt"), 4).error(), "파일이 너무 큽니다: 5 바이트 (최대 4 바이트)");
  auto b = read(at("blob.bin"));
  ASSERT_TRUE(b) << b.error();
  EXPECT_TRUE(text(b->data) == blob);
  EXPECT_EQ(read("/dev/zero").error(), "원격 명령 실행 실패 (종료 코드 3): 일반 파일이 아닙니다: /dev/zero");

  std::vector<std::pair<uint64_t, uint64_t>> progress;
  SshConnection::TransferHooks hooks;
  // Captures the vector by reference, which is valid because the download runs to its end before
  // this scope is left.
  hooks.progress = [&progress](uint64_t done, uint64_t total) { progress.emplace_back(done, total); };
  auto d = runner_.run(conn_->download_data(at("blob.bin"), hooks));
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_TRUE(*d == blob);
  // Must be an ASSERT, since back() on an empty vector is undefined.
  ASSERT_FALSE(progress.empty());
  // The last report has to show completion, 5000 of 5000 bytes; how many reports come before it is
  // left open.
  EXPECT_EQ(progress.back(), std::make_pair(uint64_t{5000}, uint64_t{5000}));
}

}  // namespace
