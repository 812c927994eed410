/*
 * Checks the store of known host keys: its JSON format, the lookup of a key, the default path and
 * saving to disk. The usual order is load_from, then verify or add_host on the copy in memory,
 * then save back to the path that was loaded. A missing or malformed file loads as an empty store;
 * what was wrong with it shows only at save, which moves a malformed file aside or returns an
 * error text. save also merges with the entries other stores have written since the load.
 */
#include "ssh/known_hosts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"
#include "support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using quorvel::core::ssh::HostKeyVerifyResult;
using quorvel::core::ssh::KnownHostsData;
using quorvel::core::ssh::KnownHostsStore;
using quorvel::core::ssh::short_fingerprint;
using quorvel::test::TempDir;

using quorvel::test::read_text;

// Creates the parent directories first, since ofstream does not. The stream is a temporary, so the
// file is flushed and closed when the statement ends, and the caller can read it at once.
void spit(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

const std::string kEd = "AAAAC3NzaC1lZDI1NTE5AAAAIOa2nG5m1YxJHkHkWXbq8v0v8K5Q2oX1i4S3B9jvW3Mq";

// The limit is inclusive: 32 characters stay whole, while 33 become the first 32 followed by three
// dots.
TEST(ShortFingerprint, CutsAfter32Characters) {
  EXPECT_EQ(short_fingerprint(""), "");
  EXPECT_EQ(short_fingerprint(std::string(32, 'A')), std::string(32, 'A'));
  EXPECT_EQ(short_fingerprint(std::string(32, 'A') + "B"), std::string(32, 'A') + "...");
  EXPECT_EQ(short_fingerprint(kEd), kEd.substr(0, 32) + "...");
}

TEST(KnownHostsFormat, WritesPrettyJsonInFieldOrder) {
  KnownHostsData d;
  // The empty list stays on one line, and no line break ends the text.
  EXPECT_EQ(KnownHostsStore::serialize(d), "{\n  \"hosts\": []\n}");
  d.hosts.push_back({"db1", 2222, "ssh-ed25519", "AAAA"});
  EXPECT_EQ(KnownHostsStore::serialize(d),
            "{\n  \"hosts\": [\n    {\n      \"host\": \"db1\",\n      \"port\": 2222,\n      \"key_type\": "
            "\"ssh-ed25519\",\n      \"key_base64\": \"AAAA\"\n    }\n  ]\n}");
  auto back = KnownHostsStore::parse(KnownHostsStore::serialize(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
}

// Field order is free and unknown fields are skipped, but a known field must be present, appear
// once and have the right type.
TEST(KnownHostsFormat, ReadsStrictly) {
  const std::string entry = R"({"host":"h","port":22,"key_type":"ssh-ed25519","key_base64":"AAAA"})";
  struct Case {
    std::string text;
    std::optional<std::string> error;  // nullopt: readable
  };
  // Port errors come in two kinds: 65536 and -1 are integers outside 0 to 65535 and give "invalid
  // value", while 22.0 is not an integer and gives "invalid type". Repeating the unknown field
  // `note` is accepted, though repeating `host` is not. The last row nests 20000 arrays under an
  // unknown field, so the depth limit must hold in skipped values as well.
  const std::vector<Case> cases = {
      {R"({"hosts":[)" + entry + "]}", std::nullopt},
      {R"({"hosts":[{"comment":"x","key_base64":"AAAA","key_type":"ssh-ed25519","port":22,"host":"h"}]})",
       std::nullopt},
      {R"({"hosts":[],"extra":{"a":[1,2]}})", std::nullopt},
      {"{}", "missing field `hosts`"},
      {R"({"hosts":5})", "invalid type for `hosts`, expected a sequence"},
      {"not json", "invalid JSON"},
      {R"({"hosts":[{"host":"h","port":22,"key_type":"t"}]})", "missing field `key_base64`"},
      {R"({"hosts":[{"host":"h","port":65536,"key_type":"t","key_base64":"A"}]})",
       "invalid value for `port`, expected u16"},
      {R"({"hosts":[{"host":"h","port":-1,"key_type":"t","key_base64":"A"}]})",
       "invalid value for `port`, expected u16"},
      {R"({"hosts":[{"host":"h","port":22.0,"key_type":"t","key_base64":"A"}]})",
       "invalid type for `port`, expected u16"},
      {R"({"hosts":[{"host":1,"port":22,"key_type":"t","key_base64":"A"}]})",
       "invalid type for `host`, expected a string"},
      {R"({"hosts":[{"host":"h","host":"i","port":22,"key_type":"t","key_base64":"A"}]})", "duplicate field `host`"},
      {R"({"hosts":[],"hosts":[]})", "duplicate field `hosts`"},
      {R"({"hosts":[{"note":1,"note":2,"host":"h","port":22,"key_type":"t","key_base64":"A"}]})", std::nullopt},
      {R"({"hosts":[], "deep":)" + std::string(20000, '[') + std::string(20000, ']') + "}",
       "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    // Cut short because the nested row is more than 40000 characters long.
    SCOPED_TRACE(c.text.substr(0, 120));
    auto r = KnownHostsStore::parse(c.text);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
}

TEST(KnownHostsStore, VerifyUsesTheFirstEntryOfHostAndPort) {
  TempDir dir;
  const fs::path p = dir.path() / "kh.json";
  // Two entries for the same host and port, and one whose host differs only in case.
  spit(p, R"({"hosts":[
    {"host":"h","port":22,"key_type":"ssh-ed25519","key_base64":"KEY1"},
    {"host":"h","port":22,"key_type":"ssh-ed25519","key_base64":"KEY2"},
    {"host":"H","port":22,"key_type":"ssh-ed25519","key_base64":"KEY3"}]})");
  auto s = KnownHostsStore::load_from(p);
  ASSERT_EQ(s.data().hosts.size(), 3u);
  EXPECT_EQ(s.verify("h", 22, "ssh-ed25519", "KEY1"), HostKeyVerifyResult::trusted());
  // KEY2 is in the file, but the first entry for h:22 holds KEY1 and decides. The mismatch carries
  // the stored key first, then the offered one.
  EXPECT_EQ(s.verify("h", 22, "ssh-ed25519", "KEY2"), HostKeyVerifyResult::mismatch("KEY1", "KEY2"));
  // The key type is compared too: the same key text under another type is a mismatch, which is why
  // KEY1 appears twice.
  EXPECT_EQ(s.verify("h", 22, "rsa-sha2-256", "KEY1"), HostKeyVerifyResult::mismatch("KEY1", "KEY1"));
  EXPECT_EQ(s.verify("H", 22, "ssh-ed25519", "KEY3"), HostKeyVerifyResult::trusted());
  // The port is part of the identity, so h on 2222 is unknown although h on 22 is listed. The
  // result carries the shortened key.
  EXPECT_EQ(s.verify("h", 2222, "ssh-ed25519", kEd),
            HostKeyVerifyResult::unknown("ssh-ed25519", kEd.substr(0, 32) + "..."));

  // Adding replaces every entry of that host and port and appends the new one. Both h:22 entries
  // go, so H moves to index 0 and KEY9 lands at index 1.
  s.add_host("h", 22, "ssh-ed25519", "KEY9");
  ASSERT_EQ(s.data().hosts.size(), 2u);
  EXPECT_EQ(s.data().hosts[0].host, "H");
  EXPECT_EQ(s.data().hosts[1].key_base64, "KEY9");
}

TEST(KnownHostsStore, DefaultPathFollowsUserprofileThenHome) {
  // Both variables are set at first, so the first expectation proves that USERPROFILE wins over
  // HOME.
  quorvel::test::EnvGuard profile("USERPROFILE", "/tmp/up");
  quorvel::test::HomeGuard home("/tmp/home");
  EXPECT_EQ(KnownHostsStore::default_path(), fs::path("/tmp/up/.quorvel/known_hosts.json"));
  profile.unset();
  EXPECT_EQ(KnownHostsStore::default_path(), fs::path("/tmp/home/.quorvel/known_hosts.json"));
  home.set("/tmp/\xff");  // not valid UTF-8: absent
  EXPECT_EQ(KnownHostsStore::default_path(), fs::path("./.quorvel/known_hosts.json"));
  home.unset();
  EXPECT_EQ(KnownHostsStore::default_path(), fs::path("./.quorvel/known_hosts.json"));
}

TEST(KnownHostsStore, FirstSaveCreatesAPrivateDirectoryAndFile) {
  TempDir dir;
  // Neither directory exists yet, so save has to create both.
  const fs::path p = dir.path() / "home" / ".quorvel" / "known_hosts.json";
  auto s = KnownHostsStore::load_from(p);
  EXPECT_TRUE(s.data().hosts.empty());
  s.add_host("h", 22, "ssh-ed25519", "KEY1");
  ASSERT_TRUE(s.save());
  // The mask leaves only the permission bits: 0700 for the directory, and 0600 for the file below.
  EXPECT_EQ(fs::status(p.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto again = KnownHostsStore::load_from(p);
  ASSERT_EQ(again.data().hosts.size(), 1u);
  // Only the lock file and the store remain: no temporary file is left behind.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(p.parent_path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2u);
}

TEST(KnownHostsStore, MalformedFileIsMovedAsideWithAWarning) {
  for (const std::string bad : {"{}", R"({"hosts":5})", "not json"}) {
    SCOPED_TRACE(bad);
    TempDir dir;
    const fs::path p = dir.path() / "known_hosts.json";
    spit(p, bad);
    auto s = KnownHostsStore::load_from(p);
    EXPECT_TRUE(s.data().hosts.empty());
    // The capture starts after load_from, so the single warning counted below has to come from
    // adding or saving.
    quorvel::test::LogCapture cap({"quorvel_core::ssh::known_hosts"});
    s.add_host("h", 22, "ssh-ed25519", "KEY1");
    ASSERT_TRUE(s.save());
    auto warns = cap.matching({"WARN quorvel_core::ssh::known_hosts: 읽을 수 없는 known_hosts.json을 옮겨 둠"});
    ASSERT_EQ(warns.size(), 1u);
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      // rfind from position 0 matches only at the start, which makes this a prefix test; what
      // follows the prefix is left open.
      if (e.path().filename().string().rfind("known_hosts.json.corrupt-", 0) == 0) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), bad);
    EXPECT_NE(warns[0].find("moved_to=" + aside[0].string()), std::string::npos) << warns[0];
    // The new file holds the added entry alone, as nothing could be read from the old one.
    EXPECT_EQ(KnownHostsStore::load_from(p).data().hosts.size(), 1u);
  }
}

TEST(KnownHostsStore, ConcurrentFirstUsesKeepEveryEntry) {
  TempDir dir;
  const fs::path p = dir.path() / "known_hosts.json";
  constexpr int kWriters = 16;
  // Every store is loaded before any of them saves: the stale-copy case.
  std::vector<KnownHostsStore> stores;
  for (int i = 0; i < kWriters; ++i) stores.push_back(KnownHostsStore::load_from(p));
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    // `i` is copied because the loop goes on changing it. Each thread uses only stores[i], and the
    // vector no longer grows, so the elements need no lock.
    threads.emplace_back([&, i] {
      stores[i].add_host("host" + std::to_string(i), 22, "ssh-ed25519", "KEY" + std::to_string(i));
      EXPECT_TRUE(stores[i].save());
    });
  }
  for (auto& t : threads) t.join();
  auto merged = KnownHostsStore::load_from(p);
  // Each store knew only its own entry. If save wrote just that copy, the last writer would leave
  // one entry instead of 16.
  ASSERT_EQ(merged.data().hosts.size(), static_cast<size_t>(kWriters));
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(merged.verify("host" + std::to_string(i), 22, "ssh-ed25519", "KEY" + std::to_string(i)),
              HostKeyVerifyResult::trusted());
  }
}

TEST(KnownHostsStore, SaveFailureIsReportedAndKeepsTheEntryInMemory) {
  TempDir dir;
  const fs::path blocker = dir.path() / "file";
  // A regular file stands where the path needs a directory, so creating .quorvel below it must
  // fail.
  spit(blocker, "x");
  auto s = KnownHostsStore::load_from(blocker / ".quorvel" / "known_hosts.json");
  s.add_host("h", 22, "ssh-ed25519", "KEY1");
  auto r = s.save();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory");
  // The failed save does not undo add_host: this store still accepts the key, though nothing
  // reached the disk.
  EXPECT_EQ(s.verify("h", 22, "ssh-ed25519", "KEY1"), HostKeyVerifyResult::trusted());
}

}  // namespace
