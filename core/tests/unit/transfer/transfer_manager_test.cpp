// The transfer registry, its cancel handles, and where unnamed uploads go.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transfer/transfer_manager.hpp"

namespace {

using namespace quorvel::core::transfer;

// Leaves the status untouched, so the Pending a test sees after registering is not something this
// helper set.
TransferInfo info(std::string id) {
  TransferInfo i;
  i.id = std::move(id);
  i.session_id = "s1";
  i.file_name = "a.txt";
  i.remote_path = "/tmp/quorvel/s1/a.txt";
  i.total_bytes = 10;
  return i;
}

TEST(TransferManager, CancelMarksTheRecordAndStopsItsTransfer) {
  TransferManager m;
  auto handle = m.register_transfer(info("t1"));
  ASSERT_NE(m.find("t1"), nullptr);
  EXPECT_EQ(m.find("t1")->status.kind, TransferStatus::Kind::Pending);
  EXPECT_FALSE(handle->cancelled());
  // Looking an id up gives back the very handle that registration returned, so a cancel reaches
  // whoever holds either of them.
  EXPECT_EQ(m.cancel_handle("t1"), handle);

  m.cancel("t1");
  // Comparing the whole status, not just its kind, also requires the second member to be empty
  // after a cancel.
  EXPECT_EQ(m.find("t1")->status, (TransferStatus{TransferStatus::Kind::Cancelled, {}}));
  EXPECT_TRUE(handle->cancelled());
}

TEST(TransferManager, UnknownIdsAndDownloadsAreNeverRecorded) {
  TransferManager m;
  m.cancel("never");
  EXPECT_EQ(m.find("never"), nullptr);

  // Asking for the handle of an unregistered id makes one and keeps it. The second call must
  // return the same handle, or the cancel below would flip one that nobody holds.
  auto download = m.cancel_handle("d1");
  EXPECT_EQ(m.cancel_handle("d1"), download);
  m.cancel("d1");
  EXPECT_TRUE(download->cancelled());
  EXPECT_EQ(m.find("d1"), nullptr);
}

TEST(TransferManager, RegisteringAnIdAgainReplacesTheRecord) {
  TransferManager m;
  auto first = m.register_transfer(info("t1"));
  // Cancelling first tells the two handles apart: the old one must stay cancelled, while the new
  // one starts clear. A reused handle would stop the second transfer before it began.
  m.cancel("t1");
  auto again = info("t1");
  again.file_name = "b.txt";
  auto second = m.register_transfer(again);
  EXPECT_EQ(m.find("t1")->file_name, "b.txt");
  EXPECT_EQ(m.find("t1")->status.kind, TransferStatus::Kind::Pending);
  EXPECT_TRUE(first->cancelled());
  EXPECT_FALSE(second->cancelled());
}

TEST(PathPolicy, KeepsOnlyACleanLastComponentUnderTheSessionDirectory) {
  struct Case {
    std::string name, want;
  };
  // Both slash and backslash separate components, whatever the platform. A double dot inside a
  // name is dropped, so "a..b" gives "ab", and names of nothing but dots or blanks, or with
  // nothing after the last slash, fall back to unnamed_file. Shell characters pass through
  // unchanged.
  const std::vector<Case> cases = {
      {"../../etc/passwd", "passwd"},
      {"..\\..\\windows\\win.ini", "win.ini"},
      {"C:\\Users\\me\\shot.png", "shot.png"},
      {"  spaced name.txt \t", "spaced name.txt"},
      {"a..b", "ab"},
      {"....", "unnamed_file"},
      {"...", "unnamed_file"},
      {"..", "unnamed_file"},
      {"   ", "unnamed_file"},
      {"", "unnamed_file"},
      {"dir/", "unnamed_file"},
      {"it's $(id).txt", "it's $(id).txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PathPolicy::remote_file_path("s-1", c.name), "~/.quorvel/uploads/s-1/" + c.want);
  }
}

TEST(PathPolicy, OnlyPathsBelowTheUploadRootMoveUnderTheHome) {
  // The trailing slash belongs to the root: without it, "uploads" itself and the sibling
  // "uploadsx" are both outside. A path already spelled with an absolute home does not count
  // either.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"~/.quorvel/uploads/s-1/a.txt", true},
      {"~/.quorvel/uploads/", true},
      {"~/.quorvel/uploads", false},
      {"~/.quorvel/uploadsx/a", false},
      {"~/a.txt", false},
      {"/tmp/quorvel/s-1/a.txt", false},
      {"/home/u/.quorvel/uploads/s-1/a", false},
  };
  for (const auto& [path, in_root] : cases) EXPECT_EQ(in_upload_root(path), in_root) << path;
  // The home replaces the tilde as it stands, its apostrophe neither escaped nor removed.
  EXPECT_EQ(under_home("~/.quorvel/uploads/s-1/a.txt", "/home/o'brien"), "/home/o'brien/.quorvel/uploads/s-1/a.txt");
}

}  // namespace
