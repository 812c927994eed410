/*
 * Tests reading a store file as text, writing one into a private directory, moving an unreadable
 * one aside, and the wording of errors. Reading and setting aside give nested results: the outer
 * part says whether the operation failed, the inner optional whether there was a file at all. The
 * tests use real directories, a FIFO and a link to a device, so they need a POSIX system.
 */
#include "persistence/store_file.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

using namespace quorvel::core::persistence;
using quorvel::test::TempDir;
namespace fs = std::filesystem;

TEST(StoreFile, ErrorTexts) {
  // The factory chooses the kind, and display() puts that kind's prefix before the unchanged
  // message.
  EXPECT_EQ(PersistenceError::io("Permission denied").display(), "IO error: Permission denied");
  EXPECT_EQ(PersistenceError::serialization("x").display(), "Serialization error: x");
  EXPECT_EQ(PersistenceError::deserialization("EOF while parsing a value at line 1 column 0").display(),
            "Deserialization error: EOF while parsing a value at line 1 column 0");
}

TEST(StoreFile, ReadMissingIsNoneAndBadBytesAreIo) {
  TempDir tmp;
  auto missing = read_store_file(tmp.path() / "profiles.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // The byte 0xFF cannot occur in UTF-8, so the read itself fails with an IO error and the text
  // does not get as far as a JSON parser.
  quorvel::test::write_text(tmp.path() / "bad.json", "[\"\xff\"]");
  auto bad = read_store_file(tmp.path() / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "IO error: stream did not contain valid UTF-8");

  // A directory is reported with the system's own message, unlike the FIFO and the device in the
  // last test, which give "not a regular file".
  fs::create_directory(tmp.path() / "dir.json");
  auto dir = read_store_file(tmp.path() / "dir.json");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().display(), "IO error: Is a directory");

  quorvel::test::write_text(tmp.path() / "ok.json", "[]");
  EXPECT_EQ(read_store_file(tmp.path() / "ok.json").value(), std::optional<std::string>("[]"));
}

TEST(StoreFile, WriteCreatesAPrivateDirectoryAndFile) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "home" / ".quorvel";
  ASSERT_TRUE(write_store_file(dir / "gateways.json", "[]"));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "gateways.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(quorvel::test::read_text(dir / "gateways.json"), "[]");

  // gateways.json is a plain file by now, so a path that uses it as a directory must come back as
  // an error.
  auto blocked = write_store_file(dir / "gateways.json" / "x.json", "[]");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().display(), "IO error: Not a directory");
}

TEST(StoreFile, SetAsideRenamesWithAWarn) {
  TempDir tmp;
  // The capture has to exist before the call whose warning it collects.
  quorvel::test::LogCapture cap({"quorvel_core::persistence"});
  const fs::path file = tmp.path() / "profiles.json";
  quorvel::test::write_text(file, "{not json");
  auto moved = set_aside_unreadable(file);
  ASSERT_TRUE(moved);
  ASSERT_TRUE(moved->has_value());
  EXPECT_FALSE(fs::exists(file));
  // The entry is renamed with its content intact, and the new name starts with the old one, so it
  // can still be matched to its store.
  EXPECT_EQ(quorvel::test::read_text(**moved), "{not json");
  EXPECT_EQ((*moved)->filename().string().rfind("profiles.json.corrupt-", 0), 0u);
  EXPECT_EQ(cap.matching({"WARN quorvel_core::persistence: 읽지 못한 저장 파일을 옆으로 옮김", "moved_to="}).size(), 1u);

  // Already gone: nothing to keep.
  auto again = set_aside_unreadable(file);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
}

// What is not a plain file in a store's place is refused at once (a FIFO with no writer
// would block a plain open forever), and so is a file past the size bound.
TEST(StoreFile, NonRegularAndOversizedFilesAreRefusedWithoutBlocking) {
  TempDir tmp;
  const fs::path fifo = tmp.path() / "profiles.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path device = tmp.path() / "gateways.json";
  // Judging the link alone is not enough: /dev/zero has no end, so reading it through would not
  // finish.
  fs::create_symlink("/dev/zero", device);
  const fs::path big = tmp.path() / "mcp-servers.json";
  quorvel::test::write_text(big, "[]");
  // The expected message shows the bound as 16777216 bytes (16 MiB); a single byte more must be
  // refused.
  fs::resize_file(big, kMaxStoreFileBytes + 1);  // sparse: cheap to make
  const fs::path at_bound = tmp.path() / "local-profiles.json";
  quorvel::test::write_text(at_bound, "");
  fs::resize_file(at_bound, kMaxStoreFileBytes);

  struct Case {
    fs::path path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {fifo, "IO error: not a regular file"},
      {device, "IO error: not a regular file"},
      {big, "IO error: file larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto r = read_store_file(c.path);
    // This catches a slow read only. One that blocks for good would hang the test here instead of
    // failing it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << c.path;
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().display(), c.error) << c.path;
  }
  // Exactly at the bound still reads (NUL bytes are valid UTF-8).
  auto ok = read_store_file(at_bound);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ((*ok)->size(), kMaxStoreFileBytes);

  // The FIFO is set aside like a corrupt file, and nothing is left in its place.
  auto moved = set_aside_unreadable(fifo);
  ASSERT_TRUE(moved && moved->has_value());
  // symlink_status does not follow links, so even a dangling link left at this path would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(fifo)));
  // Checked by type, because opening a FIFO that has no writer would block.
  EXPECT_TRUE(fs::is_fifo(**moved));
}
