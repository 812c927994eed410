#include "persistence/store_file.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace quorvel::core::persistence;
using quorvel::test::TempDir;
namespace fs = std::filesystem;

TEST(StoreFile, ErrorTexts) {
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

  quorvel::test::write_text(tmp.path() / "bad.json", "[\"\xff\"]");
  auto bad = read_store_file(tmp.path() / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "IO error: stream did not contain valid UTF-8");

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

  auto blocked = write_store_file(dir / "gateways.json" / "x.json", "[]");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().display(), "IO error: Not a directory");
}

TEST(StoreFile, SetAsideRenamesWithAWarn) {
  TempDir tmp;
  quorvel::test::LogCapture cap({"quorvel_core::persistence"});
  const fs::path file = tmp.path() / "profiles.json";
  quorvel::test::write_text(file, "{not json");
  auto moved = set_aside_unreadable(file);
  ASSERT_TRUE(moved);
  ASSERT_TRUE(moved->has_value());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(quorvel::test::read_text(**moved), "{not json");
  EXPECT_EQ((*moved)->filename().string().rfind("profiles.json.corrupt-", 0), 0u);
  EXPECT_EQ(cap.matching({"WARN quorvel_core::persistence: 읽지 못한 저장 파일을 옆으로 옮김", "moved_to="}).size(), 1u);

  // Already gone: nothing to keep.
  auto again = set_aside_unreadable(file);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
}
