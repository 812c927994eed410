// The browser sign-in with Debian's Chromium, headless, as the browser: it loads the
// fake consent page, follows its redirect to the loopback receiver and shows the page.
#include "fixtures/fake_google.hpp"
#include "oauth/google.hpp"
#include "support/async_run.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

using namespace quorvel::core;
using quorvel::test::FakeGoogle;
using quorvel::test::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

// Starts Chromium on its own thread with the address and returns at once; the DOM it
// dumps lands in `dom_file`.
class ChromiumOpener final : public util::UrlOpener {
 public:
  ChromiumOpener(fs::path profile, fs::path dom_file) : profile_(std::move(profile)), dom_(std::move(dom_file)) {}
  ~ChromiumOpener() override {
    for (auto& t : threads_) t.join();
  }
  util::Expected<void, std::string> open(std::string_view url) const override {
    std::vector<std::string> args = {kChromium,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     // Nothing but the loopback address resolves.
                                     "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
                                     "--user-data-dir=" + profile_.string(),
                                     "--dump-dom",
                                     std::string(url)};
    std::lock_guard lock(mu_);
    threads_.emplace_back([args, dom = dom_] {
      std::vector<char*> argv;
      auto store = args;
      for (auto& a : store) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 1, dom.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      pid_t pid = -1;
      if (posix_spawn(&pid, kChromium, &fa, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
      }
      posix_spawn_file_actions_destroy(&fa);
    });
    return {};
  }

 private:
  fs::path profile_, dom_;
  mutable std::mutex mu_;
  mutable std::vector<std::thread> threads_;
};

TEST(ChromiumSignIn, ShowsTheSuccessPage) {
  if (!fs::exists(kChromium)) GTEST_SKIP() << "no " << kChromium;
  FakeGoogle google;
  TempDir dir;
  const fs::path client = dir.path() / "google-client.json";
  quorvel::test::write_text(client, std::string(R"({"client_id":")") + FakeGoogle::kClientId +
                                        R"(","client_secret":")" + FakeGoogle::kClientSecret + R"("})");
  fs::create_directories(dir.path() / "profile");
  const fs::path dom = dir.path() / "dom.html";
  oauth::GoogleOptions options;
  options.endpoints = oauth::GoogleEndpoints::at(google.base_url());
  options.opener = std::make_shared<ChromiumOpener>(dir.path() / "profile", dom);
  options.sign_in_limit = std::chrono::seconds(60);
  std::optional<oauth::OAuthResult<oauth::OAuthTokens>> got;
  {
    oauth::GoogleOAuthProvider provider(options, client);
    boost::asio::io_context ctx;
    got = quorvel::test::run_async(ctx, provider.authorize(), 2, std::chrono::seconds(90));
    options.opener.reset();
  }
  ASSERT_TRUE(got->has_value()) << got->error().display();
  EXPECT_EQ(google.pkce_verified(), 1u);
  EXPECT_EQ((*got)->email, "user@example.com");
  // The provider (and the opener with it) is gone: Chromium has ended and written its DOM.
  const std::string shown = quorvel::test::read_text(dom);
  EXPECT_NE(shown.find("인증 완료!"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Quorvel로 돌아가세요."), std::string::npos);
  // Chromium asked for the consent page and nothing else of the fake but, perhaps, an icon.
  for (const auto& r : google.server.requests()) {
    EXPECT_TRUE(r.path() == "/o/oauth2/v2/auth" || r.path() == "/token" || r.path() == "/oauth2/v2/userinfo" ||
                r.path() == "/favicon.ico")
        << r.target;
  }
}

}  // namespace
