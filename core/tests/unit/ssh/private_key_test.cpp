// Loading a private key file: what is not a regular file is refused at once (a FIFO in
// the key's place never blocks), and the size bound holds.
#include "ssh/private_key.hpp"

#include "fixtures/sshd.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>

namespace {

using quorvel::core::ssh::detail::load_private_key;

// The reason, or "" when the key loaded.
std::string key_load_reason(const std::string& path) {
  auto key = load_private_key(path, std::nullopt);
  return key ? std::string() : key.error();
}

TEST(PrivateKeyFile, WhatIsNoRegularFileOrTooLongIsRefusedAtOnce) {
  quorvel::test::TempDir tmp;
  const auto fifo = tmp.path() / "fifo_key";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto big = tmp.path() / "big_key";
  std::ofstream(big) << std::string((1u << 20) + 1, 'k');
  const auto garbage = tmp.path() / "garbage_key";
  std::ofstream(garbage) << "not a key\n";
  struct Case {
    std::string path, reason;
  };
  const Case cases[] = {
      {fifo.string(), "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {tmp.path().string(), "Is a directory"},
      {big.string(), "file too large for a private key"},
      {garbage.string(), "not a private key in a supported format"},
      {(tmp.path() / "none").string(), "No such file or directory"},
      {quorvel::test::Sshd::client_key(quorvel::test::Sshd::ClientKey::Ed25519).string(), ""},
  };
  for (const auto& c : cases) {
    // Off this thread, so a read that blocks fails the case instead of hanging the test.
    auto loading = std::async(std::launch::async, key_load_reason, c.path);
    const bool at_once = loading.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    EXPECT_TRUE(at_once) << c.path << " blocked the load";
    if (!at_once) {
      // A writer that comes and goes lets a reader stuck on the FIFO see its end.
      const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
      continue;
    }
    EXPECT_EQ(loading.get(), c.reason) << c.path;
  }
}

}  // namespace
