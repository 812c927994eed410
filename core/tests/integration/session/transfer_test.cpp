// Uploads and downloads carried by a real session actor over the loopback sshd, seen
// through the events they publish; files checked on the server's disk (same machine).
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "events/event_bus.hpp"
#include "fixtures/sshd.hpp"
#include "fixtures/sshd_test.hpp"
#include "integration/session/session_harness.hpp"
#include "session/session_actor.hpp"
#include "ssh/connect_mode.hpp"
#include "support/async_run.hpp"
#include "support/temp_dir.hpp"
#include "transfer/transfer_manager.hpp"
#include "util/random.hpp"
#include "util/timeout.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace quorvel::core;
using events::CoreEvent;
using quorvel::test::Sshd;
using session::SessionCommand;
using transfer::PathPolicy;

// The transfer events of one session, in order.
class TransferEvents {
 public:
  TransferEvents(const events::EventBus& bus, std::string session_id)
      : rx_(bus.subscribe_session(session_id)), session_id_(std::move(session_id)) {}

  // Reads until `done` holds or a generous limit passed.
  asio::awaitable<bool> until(std::function<bool()> done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) co_return false;
      auto r = co_await util::with_timeout(deadline - now, rx_.recv());
      if (!r) co_return done();
      if (auto* ev = std::get_if<std::shared_ptr<const CoreEvent>>(&*r)) {
        const std::string* sid = (*ev)->session_id();
        // Keeps the session's events except output, so status changes are in the list as well; the
        // lookups below pick out transfer events by type and id.
        if (sid && *sid == session_id_ && (*ev)->tag() != CoreEvent::SessionOutput::tag) events_.push_back(**ev);
      }
    }
    co_return true;
  }
  asio::awaitable<bool> until_end(std::string transfer_id) {
    std::function<bool()> done = [this, transfer_id] { return end(transfer_id) != nullptr; };
    co_return co_await until(std::move(done));
  }

  // The completion or failure event of a transfer.
  const CoreEvent* end(const std::string& id) const {
    // The returned pointer points into events_ and may dangle once another event is appended, so
    // use it before the next wait.
    for (const auto& e : events_) {
      if (auto* c = e.get_if<CoreEvent::TransferCompleted>(); c && c->transfer_id == id) return &e;
      if (auto* f = e.get_if<CoreEvent::TransferFailed>(); f && f->transfer_id == id) return &e;
      if (auto* c = e.get_if<CoreEvent::DownloadCompleted>(); c && c->transfer_id == id) return &e;
      if (auto* f = e.get_if<CoreEvent::DownloadFailed>(); f && f->transfer_id == id) return &e;
    }
    return nullptr;
  }
  std::vector<CoreEvent::TransferProgress> progress(const std::string& id) const {
    std::vector<CoreEvent::TransferProgress> out;
    for (const auto& e : events_) {
      if (auto* p = e.get_if<CoreEvent::TransferProgress>(); p && p->transfer_id == id) out.push_back(*p);
    }
    return out;
  }
  // "completed:<remote or local path>|<file name>" or "failed:<error>".
  std::string outcome(const std::string& id) const {
    const CoreEvent* e = end(id);
    if (!e) return "<none>";
    if (auto* c = e->get_if<CoreEvent::TransferCompleted>()) return "completed:" + c->remote_path + "|" + c->filename;
    if (auto* c = e->get_if<CoreEvent::DownloadCompleted>()) return "completed:" + c->local_path + "|" + c->filename;
    if (auto* f = e->get_if<CoreEvent::TransferFailed>()) return "failed:" + f->error;
    return "failed:" + e->get_if<CoreEvent::DownloadFailed>()->error;
  }

 private:
  events::SessionEvents rx_;
  std::string session_id_;
  std::vector<CoreEvent> events_;
};

// Sends the command and waits for the end event of that id. True means that the transfer ended,
// whether completed or failed; outcome() tells which.
asio::awaitable<bool> run_transfer(session::CommandSender tx, TransferEvents* events, std::string id,
                                   SessionCommand command) {
  auto sent = co_await tx.send(std::move(command));
  if (!sent) co_return false;
  co_return co_await events->until_end(std::move(id));
}

// Cancels through the registry once the first chunk went out.
asio::awaitable<bool> cancel_after_first_chunk(session::CommandSender tx, TransferEvents* events,
                                               transfer::TransferManager* manager, std::string id,
                                               SessionCommand command) {
  auto sent = co_await tx.send(std::move(command));
  if (!sent) co_return false;
  // An end event satisfies the wait too, so a transfer that fails before its first progress does
  // not hold the test until the limit.
  std::function<bool()> started = [events, id] { return !events->progress(id).empty() || events->end(id); };
  if (!co_await events->until(std::move(started))) co_return false;
  // Takes effect only if the command was built with the handle that this manager gave out for the
  // same id.
  manager->cancel(id);
  co_return co_await events->until_end(std::move(id));
}

// Starts an actor without reconnect for each test and closes it afterwards. The upload and
// download helpers run a whole transfer and return its id, with which the test asks outcome() and
// events_ for the result. Uploaded files land on this same machine, so the tests read them back
// directly from disk.
class TransferTest : public quorvel::test::SharedSshdTest<TransferTest> {
 protected:
  void SetUp() override {
    SharedSshdTest::SetUp();
    // The base SetUp may skip the test, but a skip returns only from that function; without this
    // check the rest would go on to connect.
    if (IsSkipped()) return;
    // A fresh id gives each test an upload directory of its own, which TearDown can delete without
    // touching another test's files.
    sid_ = "t-" + util::uuid_v4();
    events_.emplace(bus_, sid_);
    ssh::ConnectPlan p;
    p.host = "127.0.0.1";
    p.port = port();
    p.username = Sshd::user();
    p.auth = quorvel::test::ssh_password();
    p.cols = 80;
    p.rows = 24;
    auto a = runner_.run(quorvel::test::start_ssh_actor(std::move(p), opts(), sid_, bus_.sender(), std::nullopt));
    ASSERT_TRUE(a.error.empty()) << a.error;
    tx_ = std::move(a.tx);
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, so the sender may still be unset here.
    if (tx_) {
      SessionCommand close = SessionCommand::Close{};
      (void)runner_.run(quorvel::test::send(*tx_, std::move(close)));
    }
    // remove_all deletes a symlink itself and does not follow it, so a planted link can be listed
    // here.
    for (const auto& p : cleanup_) fs::remove_all(p);
    // With an empty id session_dir() would name the upload root, and the removal would take other
    // sessions' files along.
    if (!sid_.empty()) fs::remove_all(session_dir());
  }

  std::string upload(std::vector<uint8_t> data, std::string remote, transfer::CancelHandle cancel = nullptr) {
    const std::string id = util::uuid_v4();
    SessionCommand c = SessionCommand::UploadData{id, std::move(data), std::move(remote), std::move(cancel)};
    EXPECT_TRUE(runner_.run(run_transfer(*tx_, &*events_, id, std::move(c)), std::chrono::seconds(120)));
    return id;
  }
  std::string upload_file(std::string local, std::string remote) {
    const std::string id = util::uuid_v4();
    SessionCommand c = SessionCommand::UploadFile{id, std::move(local), std::move(remote), nullptr};
    EXPECT_TRUE(runner_.run(run_transfer(*tx_, &*events_, id, std::move(c)), std::chrono::seconds(120)));
    return id;
  }
  std::string download(std::string remote, std::string local, transfer::CancelHandle cancel = nullptr) {
    const std::string id = util::uuid_v4();
    SessionCommand c = SessionCommand::DownloadFile{id, std::move(remote), std::move(local), std::move(cancel)};
    EXPECT_TRUE(runner_.run(run_transfer(*tx_, &*events_, id, std::move(c)), std::chrono::seconds(120)));
    return id;
  }
  std::string outcome(const std::string& id) const { return events_->outcome(id); }
  static fs::path upload_root() { return Sshd::user_home() / ".quorvel" / "uploads"; }
  std::string session_dir() const { return (upload_root() / sid_).string(); }

  quorvel::test::AsyncRunner runner_{2};
  events::EventBus bus_;
  std::string sid_;
  std::optional<TransferEvents> events_;
  std::optional<session::CommandSender> tx_;
  std::vector<fs::path> cleanup_;
  quorvel::test::TempDir local_;
};

// Bytes that reveal a lost, repeated or swapped chunk. i * 131 alone repeats after 256 bytes, so
// two 64 KiB chunks would be identical; i / 251 shifts them. Byte 0 is 0, while byte 65536 gets 0
// + 261, cut to 5.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + i / 251) & 0xFF);
  return v;
}

std::string as_text(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

uid_t test_uid() {
  const passwd* pw = ::getpwnam(Sshd::user().c_str());
  return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

TEST_F(TransferTest, UploadGoesOutInChunksIntoThePrivateSessionDirectory) {
  // One byte more than a 65536-byte chunk, so exactly two progress events are due: 65536 of 65537,
  // about 99.998 percent, and then 100.
  const auto data = pattern(65537);
  // Only the last component of the offered name survives, so ../../etc/passwd lands as passwd
  // inside the session directory.
  const std::string remote = PathPolicy::remote_file_path(sid_, "../../etc/passwd");
  EXPECT_EQ(remote, "~/.quorvel/uploads/" + sid_ + "/passwd");
  const auto id = upload(data, remote);
  EXPECT_EQ(outcome(id), "completed:" + session_dir() + "/passwd|passwd");

  const auto progress = events_->progress(id);
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].bytes_sent, 65536u);
  EXPECT_EQ(progress[0].total_bytes, 65537u);
  EXPECT_LT(progress[0].percentage, 100.0);
  EXPECT_EQ(progress[1].bytes_sent, 65537u);
  EXPECT_EQ(progress[1].percentage, 100.0);

  EXPECT_EQ(quorvel::test::read_text(session_dir() + "/passwd"), as_text(data));
  for (const std::string& dir : {upload_root().string(), session_dir()}) {
    struct stat st {};
    // lstat does not follow links, so the check proves a real directory and not a symlink to one.
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    EXPECT_EQ(st.st_uid, test_uid()) << dir;
  }
}

// Another user of the host owning the shared temporary directory stands in no one's way.
TEST_F(TransferTest, AnotherUsersTmpQuorvelDoesNotStopUploads) {
  const fs::path shared = "/tmp/quorvel";
  std::error_code ec;
  // The error is ignored because the directory may exist already; the two checks after it settle
  // the owner and mode. Handing it to root needs a test process with that privilege.
  fs::create_directory(shared, ec);
  ASSERT_EQ(::chown(shared.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0700), 0);
  const auto id = upload({'o', 'k'}, PathPolicy::remote_file_path(sid_, "shot.png"));
  EXPECT_EQ(outcome(id), "completed:" + session_dir() + "/shot.png|shot.png");
  EXPECT_EQ(quorvel::test::read_text(session_dir() + "/shot.png"), "ok");
}

TEST_F(TransferTest, EmptyUploadCompletesWithoutProgress) {
  const std::string remote = PathPolicy::remote_file_path(sid_, "empty.txt");
  const auto id = upload({}, remote);
  const std::string landed = session_dir() + "/empty.txt";
  EXPECT_EQ(outcome(id), "completed:" + landed + "|empty.txt");
  EXPECT_TRUE(events_->progress(id).empty());
  ASSERT_TRUE(fs::exists(landed));
  EXPECT_EQ(fs::file_size(landed), 0u);
}

TEST_F(TransferTest, CancelMidUploadStopsBetweenChunksAndFails) {
  transfer::TransferManager manager;
  const std::string remote = PathPolicy::remote_file_path(sid_, "big.bin");
  transfer::TransferInfo info;
  // The id ties three things together: the registry entry, the upload command and the events. The
  // handle from register_transfer goes into the command, so manager.cancel(id) reaches the running
  // upload.
  info.id = util::uuid_v4();
  info.session_id = sid_;
  info.file_name = "big.bin";
  info.remote_path = remote;
  info.total_bytes = 64u << 20;
  auto handle = manager.register_transfer(info);
  SessionCommand c = SessionCommand::UploadData{info.id, pattern(64u << 20), remote, handle};
  ASSERT_TRUE(runner_.run(cancel_after_first_chunk(*tx_, &*events_, &manager, info.id, std::move(c)),
                          std::chrono::seconds(120)));
  EXPECT_EQ(outcome(info.id), "failed:전송이 취소되었습니다");
  // 64 MiB is 1024 chunks of 65536 bytes; fewer progress events show that the upload stopped
  // before the last one.
  EXPECT_LT(events_->progress(info.id).size(), 1024u);
  EXPECT_EQ(manager.find(info.id)->status.kind, transfer::TransferStatus::Kind::Cancelled);

  // The session goes on serving transfers.
  const auto next = upload({'o', 'k'}, PathPolicy::remote_file_path(sid_, "after.txt"));
  EXPECT_EQ(outcome(next), "completed:" + session_dir() + "/after.txt|after.txt");
}

TEST_F(TransferTest, UploadTargetsWithQuotesTildesAndUnwritablePlaces) {
  const std::string unique = "qt-" + sid_;
  cleanup_.push_back(Sshd::user_home() / (unique + "'s dir"));
  // The leading ~/ has to be expanded, while the quote, the space and $(id) must reach the disk
  // literally; a shell that interpreted them would create another name. Unlike the session
  // directory's path, which comes back absolute, this one is reported with its tilde.
  const auto home_id = upload({'h', 'i'}, "~/" + unique + "'s dir/x'y $(id).bin");
  EXPECT_EQ(outcome(home_id), "completed:~/" + unique + "'s dir/x'y $(id).bin|x'y $(id).bin");
  EXPECT_EQ(quorvel::test::read_text(Sshd::user_home() / (unique + "'s dir") / "x'y $(id).bin"), "hi");

  // /etc exists, so making the directory is no obstacle and the failure comes from writing the
  // file; the event then carries the closed channel's text without an exit code.
  EXPECT_EQ(outcome(upload({'x'}, "/etc/quorvel-" + sid_)), "failed:SSH 채널이 예기치 않게 종료되었습니다");
  // A directory that cannot be made: the failure ends with mkdir's own reason, naming the
  // place it could not make ('/root' itself, or the directory under it).
  const std::string unmade = outcome(upload({'x'}, "/root/quorvel-" + sid_ + "/x"));
  EXPECT_EQ(unmade.rfind("failed:원격 명령 실행 실패 (종료 코드 1): mkdir: ", 0), 0u) << unmade;
  EXPECT_NE(unmade.find("'/root"), std::string::npos) << unmade;
}

TEST_F(TransferTest, SessionDirectoryThatIsASymlinkIsRefused) {
  // Makes sure the shared root exists (as the test account's) before planting the link.
  ASSERT_EQ(outcome(upload({'1'}, PathPolicy::remote_file_path(sid_, "first"))),
            "completed:" + session_dir() + "/first|first");
  const std::string other = "t-" + util::uuid_v4();
  const fs::path link = upload_root() / other;
  cleanup_.push_back(link);
  // The link leads to a directory that has the right owner and mode, so a check that followed
  // links would accept it; the refusal has to come from the link itself.
  fs::create_directory_symlink(session_dir(), link);
  // lchown changes the link and not its target. With the link owned by the test account, a foreign
  // owner cannot be the reason for the refusal; the group stays as it is.
  ASSERT_EQ(::lchown(link.c_str(), test_uid(), static_cast<gid_t>(-1)), 0);

  const auto id = upload({'2'}, PathPolicy::remote_file_path(other, "caught"));
  EXPECT_EQ(outcome(id), "failed:원격 명령 실행 실패 (종료 코드 4): 업로드 디렉토리가 사용자 전용이 아닙니다: " +
                             link.string());
  EXPECT_FALSE(fs::exists(fs::path(session_dir()) / "caught"));
}

TEST_F(TransferTest, UploadFileReadsTheLocalFileOrSaysWhyNot) {
  const fs::path local = local_.path() / "report.txt";
  quorvel::test::write_text(local, "local bytes");
  const std::string remote = session_dir() + "/renamed.txt";
  // The path comes from the command and the file name from the local file, so the two differ here.
  EXPECT_EQ(outcome(upload_file(local.string(), remote)), "completed:" + remote + "|report.txt");
  EXPECT_EQ(quorvel::test::read_text(remote), "local bytes");

  const fs::path fifo = local_.path() / "fifo";
  // Opening a FIFO to read normally blocks until there is a writer, so it has to be turned down
  // without waiting for data.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(outcome(upload_file((local_.path() / "missing").string(), remote)),
            "failed:로컬 파일 읽기 실패: No such file or directory");
  EXPECT_EQ(outcome(upload_file(fifo.string(), remote)), "failed:로컬 파일 읽기 실패: 일반 파일이 아닙니다");
  EXPECT_EQ(outcome(upload_file(local_.path().string(), remote)), "failed:로컬 파일 읽기 실패: 일반 파일이 아닙니다");
}

// A file of several read pieces (and a part of one) arrives byte for byte, with progress
// in upload chunks up to the file's size.
TEST_F(TransferTest, UploadFileOfManyPiecesArrivesWhole) {
  // 5 MiB / 2 + 3 = 2621443 bytes: 40 full chunks and 3 bytes, so 41 progress events are expected
  // below.
  const auto data = pattern((5u << 20) / 2 + 3);
  const fs::path local = local_.path() / "large.bin";
  quorvel::test::write_text(local, as_text(data));
  const std::string remote = session_dir() + "/large.bin";
  const auto id = upload_file(local.string(), remote);
  EXPECT_EQ(outcome(id), "completed:" + remote + "|large.bin");
  EXPECT_TRUE(quorvel::test::read_text(remote) == as_text(data)) << "the uploaded bytes differ";

  const auto progress = events_->progress(id);
  ASSERT_EQ(progress.size(), (data.size() + 65535) / 65536);
  uint64_t before = 0;
  for (const auto& p : progress) {
    EXPECT_EQ(p.total_bytes, data.size());
    EXPECT_GT(p.bytes_sent, before);
    EXPECT_LE(p.bytes_sent - before, 65536u);
    before = p.bytes_sent;
  }
  EXPECT_EQ(progress.back().bytes_sent, data.size());
}

TEST_F(TransferTest, DownloadArrivesWholeOrLeavesNothing) {
  const auto data = pattern(300000);
  const std::string remote = session_dir() + "/it's here.bin";
  ASSERT_EQ(outcome(upload(data, remote)), "completed:" + remote + "|it's here.bin");

  const fs::path target = local_.path() / "got.bin";
  // An existing file at the target, to be replaced whole by the download and kept intact by the
  // failing ones later.
  quorvel::test::write_text(target, "old content");
  const auto id = download(remote, target.string());
  EXPECT_EQ(outcome(id), "completed:" + target.string() + "|it's here.bin");
  EXPECT_EQ(quorvel::test::read_text(target), as_text(data));
  const auto progress = events_->progress(id);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().bytes_sent, data.size());
  EXPECT_EQ(progress.back().total_bytes, data.size());
  EXPECT_EQ(progress.back().percentage, 100.0);
  // Just got.bin in the directory: no partial or temporary file may be left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(local_.path()), fs::directory_iterator()), 1);

  struct Case {
    std::string remote, local, want;
  };
  const std::string nowhere = (local_.path() / "no-dir" / "x").string();
  // The first three fail on the server, as the exit codes 1 and 3 show, and the last one locally
  // because its parent directory is missing. /dev/zero would deliver bytes without end if it were
  // not refused by type.
  const std::vector<Case> cases = {
      {session_dir() + "/missing", target.string(), "failed:원격 명령 실행 실패 (종료 코드 1): "},
      {session_dir(), target.string(),
       "failed:원격 명령 실행 실패 (종료 코드 3): 일반 파일이 아닙니다: " + session_dir()},
      {"/dev/zero", target.string(), "failed:원격 명령 실행 실패 (종료 코드 3): 일반 파일이 아닙니다: /dev/zero"},
      {remote, nowhere, "failed:로컬 파일 저장 실패: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote + " -> " + c.local);
    EXPECT_EQ(outcome(download(c.remote, c.local)), c.want);
  }
  EXPECT_FALSE(fs::exists(local_.path() / "no-dir"));

  auto cancelled = std::make_shared<transfer::CancelToken>();
  // Cancelled before the command is sent, so the download must end without a local file appearing.
  cancelled->cancel();
  const fs::path never = local_.path() / "never.bin";
  EXPECT_EQ(outcome(download(remote, never.string(), cancelled)), "failed:전송이 취소되었습니다");
  EXPECT_FALSE(fs::exists(never));
  // After four failures and one cancellation the target still holds the first download.
  EXPECT_EQ(quorvel::test::read_text(target), as_text(data));
}

}  // namespace
