// The file commands through the test host on a local session: write, list and read back
// a file with a quote in its name, the 10 MiB limit, and the refusals.
#include "session_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace quorvel::test::sesscmds {
namespace {

namespace fs = std::filesystem;

// Runs the file commands against a real directory tree and compares their answers with what is on
// disk. gtest builds a new LocalFiles for each test, so each has its own host and its own /bin/sh
// session, whose id SetUp() leaves in sid_ for the commands to name. An ASSERT that fails in
// SetUp() keeps the test body from running, so a body can rely on sid_ being set. Error texts are
// compared whole.
class LocalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    json id = host_.value("create_local_session", {{"request", {{"cols", 80}, {"rows", 24}, {"shell_path", "/bin/sh"}}}});
    ASSERT_TRUE(id.is_string());
    sid_ = id.get<std::string>();
  }
  SessionHost host_;
  std::string sid_;
};

TEST_F(LocalFiles, WriteListAndReadBack) {
  const fs::path dir = host_.home() / "work";
  fs::create_directories(dir / "sub");
  const std::string name = "it's.txt";
  EXPECT_TRUE(host_.value("write_remote_file", {{"sessionId", sid_},
                                                {"remotePath", "~/work/" + name},
                                                {"content", bytes_of("hello 'world'\n")}})
                  .is_null());
  EXPECT_EQ(read_text(dir / name), "hello 'world'\n");

  json listing = host_.value("list_directory", {{"sessionId", sid_}, {"path", "~/work"}});
  EXPECT_EQ(listing["resolved_path"], fs::canonical(dir).string());
  ASSERT_EQ(listing["entries"].size(), 2u);
  // By name alone it's.txt would come before sub, so this order means the directory is listed
  // ahead of the file.
  EXPECT_EQ(listing["entries"][0]["name"], "sub");
  EXPECT_EQ(listing["entries"][0]["is_dir"], true);
  EXPECT_EQ(listing["entries"][1]["name"], name);
  // 5 for hello, 1 for the space, 7 for the quoted world and 1 for the newline make 14 bytes.
  EXPECT_EQ(listing["entries"][1]["size"], 14);
  EXPECT_TRUE(listing["entries"][1]["symlink_target"].is_null());

  json content = host_.value("read_remote_file", {{"sessionId", sid_}, {"remotePath", (dir / name).string()}});
  EXPECT_EQ(text_of(content["data"]), "hello 'world'\n");
  EXPECT_EQ(content["size"], 14);
  EXPECT_EQ(content["mime_type"], "text/txt");
  EXPECT_EQ(content["is_text"], true);
}

TEST_F(LocalFiles, TenMebibytesAreReadAndOneByteMoreIsRefused) {
  const fs::path exact = host_.home() / "exact.bin";
  const fs::path over = host_.home() / "over.bin";
  {
    std::string block(10485760, 'q');
    // The differing first byte comes out as 1 and each q as 113, so a lost or shifted start would
    // miss the expected head.
    block[0] = '\x01';
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // command reads it.
    std::ofstream(exact, std::ios::binary).write(block.data(), static_cast<std::streamsize>(block.size()));
    block += 'z';
    std::ofstream(over, std::ios::binary).write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  // 40 MB of JSON: checked as text, its numbers counted by their commas.
  const std::string raw = host_.call_raw("read_remote_file", {{"sessionId", sid_}, {"remotePath", exact.string()}});
  const std::string head = R"("ok":true,"value":{"data":[1,113,113,)";
  const std::string tail = R"(113],"size":10485760,"mime_type":"text/plain","is_text":true}})";
  ASSERT_NE(raw.find(head), std::string::npos) << raw.substr(0, 200);
  ASSERT_TRUE(raw.ends_with(tail)) << raw.substr(raw.size() > 200 ? raw.size() - 200 : 0);
  // N elements have N - 1 commas. The count stops before the tail, whose own commas aren't part of
  // the data; the tail starts at the last 113, so the comma before it is still counted. For
  // [1,113,113] the range would be [1,113, with 2 commas for 3 elements.
  const auto open = raw.find('[');
  EXPECT_EQ(std::count(raw.begin() + static_cast<std::ptrdiff_t>(open), raw.end() - static_cast<std::ptrdiff_t>(tail.size()), ','),
            10485760 - 1);
  EXPECT_EQ(host_.error("read_remote_file", {{"sessionId", sid_}, {"remotePath", over.string()}}),
            "파일이 너무 큽니다 (10485761 바이트, 최대 10485760 바이트)");
  EXPECT_EQ(host_.error("read_remote_file", {{"sessionId", sid_}, {"remotePath", exact.string()}, {"maxSize", 10}}),
            "파일이 너무 큽니다 (10485760 바이트, 최대 10 바이트)");
}

TEST_F(LocalFiles, Refusals) {
  // A directory passes the stat and fails at the read, while a missing path already fails at the
  // stat, hence the two prefixes.
  EXPECT_EQ(host_.error("read_remote_file", {{"sessionId", sid_}, {"remotePath", host_.home().string()}}),
            "파일 읽기 실패: Is a directory");
  EXPECT_EQ(host_.error("read_remote_file", {{"sessionId", sid_}, {"remotePath", "/no/such/file"}}),
            "파일 stat 실패: No such file or directory");
  EXPECT_EQ(host_.error("list_directory", {{"sessionId", sid_}, {"path", "/no/such/dir"}}),
            "디렉토리 읽기 실패: No such file or directory");
  EXPECT_EQ(host_.error("write_remote_file", {{"sessionId", sid_}, {"remotePath", "/no/such/dir/x"}, {"content", json::array()}}),
            "파일 쓰기 실패: No such file or directory");
  // An unknown session takes the SSH road and has no actor there.
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, json>>{
           {"list_directory", {{"sessionId", "nope"}, {"path", "~"}}},
           {"read_remote_file", {{"sessionId", "nope"}, {"remotePath", "/etc/hostname"}}},
           {"write_remote_file", {{"sessionId", "nope"}, {"remotePath", "/tmp/x"}, {"content", json::array()}}}}) {
    EXPECT_EQ(host_.error(cmd, args), "세션을 찾을 수 없습니다: nope") << cmd;
  }
}

}  // namespace
}  // namespace quorvel::test::sesscmds
