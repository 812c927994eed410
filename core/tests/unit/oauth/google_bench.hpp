/*
 * Gives an OAuth test its own surroundings: a loopback fake, a temporary HOME and a clock that
 * stands still until it is set. Constructing the bench writes the client settings under that HOME,
 * so a provider or manager built from it afterwards finds the fake's credentials. Both get their
 * endpoints, opener and clock from the same options, and tests run the resulting coroutines to
 * completion with the runner here.
 */
#pragma once
// A temporary HOME holding a client settings file for the loopback Google fake, a
// fixed clock, and providers and managers pointed at the fake.
#include "fixtures/fake_google.hpp"
#include "oauth/google.hpp"
#include "oauth/manager.hpp"
#include "support/async_run.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::test {

// Runs a coroutine on a fresh two-thread context.
template <class T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context ctx;
  return run_async(ctx, std::move(op), 2, std::chrono::seconds(30));
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits, so the result compares directly with a literal such as
  // 0600.
  return st.st_mode & 0777;
}

class GoogleBench {
 public:
  static constexpr std::uint64_t kNow = 1'700'000'000;

  GoogleBench() {
    std::filesystem::create_directories(oauth_dir());
    write_text(oauth_dir() / "google-client.json",
               std::string(R"({"client_id":")") + FakeGoogle::kClientId + R"(","client_secret":")" +
                   FakeGoogle::kClientSecret + R"("})");
  }

  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path data_dir() const { return home() / ".quorvel"; }
  std::filesystem::path oauth_dir() const { return data_dir() / "oauth"; }
  std::filesystem::path token_file() const { return oauth_dir() / "google.json"; }
  std::filesystem::path gmail_dir() const { return home() / ".gmail-mcp"; }

  core::oauth::GoogleOptions options(std::shared_ptr<const core::util::UrlOpener> opener = nullptr) {
    core::oauth::GoogleOptions o;
    o.endpoints = core::oauth::GoogleEndpoints::at(google.base_url());
    o.opener = std::move(opener);
    // The closure shares ownership of the clock, so providers already built see a later set_now.
    o.now = [clock = clock_] { return clock->load(); };
    return o;
  }
  core::oauth::GoogleOAuthProvider provider(std::shared_ptr<const core::util::UrlOpener> opener = nullptr) {
    return core::oauth::GoogleOAuthProvider(options(std::move(opener)));
  }
  std::shared_ptr<core::oauth::OAuthManager> manager(std::shared_ptr<const core::util::UrlOpener> opener = nullptr) {
    return std::make_shared<core::oauth::OAuthManager>(data_dir(), core::oauth::OAuthOptions{options(std::move(opener))});
  }
  void set_now(std::uint64_t t) { clock_->store(t); }

  FakeGoogle google;

 private:
  TempDir home_;
  // Declared after home_ because it reads that path; destruction in reverse order ends the guard
  // before the directory object goes.
  HomeGuard home_guard_{home_.path()};
  std::shared_ptr<std::atomic<std::uint64_t>> clock_ = std::make_shared<std::atomic<std::uint64_t>>(kNow);
};

}  // namespace quorvel::test
