// The manager's access tokens, connect and disconnect against the loopback fake, with
// an injected clock.
#include "support/log_capture.hpp"
#include "unit/oauth/google_bench.hpp"
#include "util/json_record.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace quorvel::core;
using oauth::OAuthTokens;
using quorvel::test::GoogleBench;
using quorvel::test::Reply;
using quorvel::test::mode_of;
using quorvel::test::run;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Expiry times in these tests are offsets from the bench's constant rather than from the wall
// clock, so a token is exactly due or exactly not due, and a refreshed expiry can be compared for
// equality.
constexpr std::uint64_t kRefreshNow = GoogleBench::kNow;


// Writes through a token store of its own on the bench's directory, so the manager under test
// finds the tokens on disk. A failed ASSERT leaves only this helper; the calling test carries on.
void store(GoogleBench& bench, const OAuthTokens& t) {
  ASSERT_TRUE(oauth::OAuthTokenStore(bench.oauth_dir()).save("google", t).has_value());
}

// The load result is nested: the outer level tells whether reading worked, the inner one whether a
// token exists. If either is missing, a failure is recorded and empty tokens come back, so the
// caller's comparisons still run. ASSERT cannot be used here because the function returns a value.
OAuthTokens stored(GoogleBench& bench) {
  auto t = oauth::OAuthTokenStore(bench.oauth_dir()).load("google");
  EXPECT_TRUE(t.has_value() && t->has_value());
  return t && *t ? **t : OAuthTokens{};
}

// Pins the margin at 300 seconds, inclusive: an expiry of now + 300 is refreshed, now + 301 is
// left alone. An expired token without a refresh token is handed out unchanged, with no request
// and no error.
TEST(EnsureValidToken, RefreshesWithinTheMargin) {
  struct Case {
    const char* what;
    std::uint64_t expires_at;
    std::string refresh_token;
    bool refreshed;
  };
  const std::vector<Case> cases = {
      {"now + 300", kRefreshNow + 300, "1//r", true},
      {"now + 301", kRefreshNow + 301, "1//r", false},
      {"expired at 0", 0, "1//r", true},
      {"expired, no refresh token", kRefreshNow - 10, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new bench for each case keeps the request counts and files of one case out of the next.
    GoogleBench bench;
    bench.google.accept_refresh_token("1//r");
    const OAuthTokens before{"ya29.old", c.refresh_token, c.expires_at, "me@example.com", {"s"}};
    store(bench, before);
    auto manager = bench.manager();
    quorvel::test::LogCapture log({"quorvel_core::oauth"}, util::log::Level::info);
    auto token = run(manager->ensure_valid_token("google"));
    ASSERT_TRUE(token.has_value()) << token.error().display();
    EXPECT_EQ(bench.google.requests_to("/token").size(), c.refreshed ? 1u : 0u);
    EXPECT_EQ(log.matching({"INFO", "OAuth 토큰 만료 임박 — 자동 갱신: google"}).size(), c.refreshed ? 1u : 0u);
    if (!c.refreshed) {
      EXPECT_EQ(*token, "ya29.old");
      EXPECT_EQ(stored(bench), before);
      // The Gmail credentials are written only along with a refresh, so handing out the stored
      // token must not create them.
      EXPECT_FALSE(fs::exists(bench.gmail_dir() / "credentials.json"));
      continue;
    }
    const std::string fresh = bench.google.issued_tokens().at(0);
    EXPECT_EQ(*token, fresh);
    const OAuthTokens after = stored(bench);
    EXPECT_EQ(after.access_token, fresh);
    // The refresh token outlives the refresh; only the access token and the expiry change.
    EXPECT_EQ(after.refresh_token, "1//r");
    EXPECT_EQ(after.expires_at, kRefreshNow + 3599);
    // The same expiry in two units: the store keeps seconds, while credentials.json holds
    // milliseconds, hence the factor of 1000.
    auto creds = json::parse(quorvel::test::read_text(bench.gmail_dir() / "credentials.json"));
    EXPECT_EQ(creds, (json{{"access_token", fresh},
                           {"expiry_date", (kRefreshNow + 3599) * 1000},
                           {"refresh_token", "1//r"},
                           {"token_type", "Bearer"}}));
    // The next call finds the new expiry and leaves it.
    auto again = run(manager->ensure_valid_token("google"));
    EXPECT_EQ(again.value_or(""), fresh);
    // The count covers the whole case, so one means that the second call sent nothing.
    EXPECT_EQ(bench.google.requests_to("/token").size(), 1u);
  }
}

// The steps share one bench and one manager, and each sets up the disk for the next: no token
// file, an unparsable one, then a valid one whose refresh is refused. Their order matters.
TEST(EnsureValidToken, Failures) {
  GoogleBench bench;
  auto manager = bench.manager();
  auto none = run(manager->ensure_valid_token("google"));
  EXPECT_EQ(none.error().display(), "저장소 오류: google 토큰이 없습니다. 먼저 연결하세요.");
  EXPECT_EQ(run(manager->ensure_valid_token("github")).error().display(), "프로바이더를 찾을 수 없음: github");

  fs::create_directories(bench.oauth_dir());
  quorvel::test::write_text(bench.token_file(), "{broken");
  auto broken = run(manager->ensure_valid_token("google"));
  EXPECT_TRUE(broken.error().display().starts_with("저장소 오류: 역직렬화 실패: ")) << broken.error().display();
  // A call that only wants a token leaves the unparsable file byte for byte as it was; connect is
  // what sets such a file aside.
  EXPECT_EQ(quorvel::test::read_text(bench.token_file()), "{broken");

  // Google refuses the refresh: nothing is written, and the next call tries again.
  const OAuthTokens due{"ya29.old", "1//unknown", kRefreshNow, std::nullopt, {}};
  // Saving replaces the broken file. The token is due, since its expiry equals now, and its
  // refresh token was never registered with the fake, so the refresh is refused.
  store(bench, due);
  const std::string file_before = quorvel::test::read_text(bench.token_file());
  auto refused = run(manager->ensure_valid_token("google"));
  EXPECT_TRUE(refused.error().display().starts_with("토큰 교환 실패: 토큰 갱신 실패: ")) << refused.error().display();
  EXPECT_EQ(quorvel::test::read_text(bench.token_file()), file_before);
  EXPECT_FALSE(fs::exists(bench.gmail_dir() / "credentials.json"));
  (void)run(manager->ensure_valid_token("google"));
  // One request from each of the two calls: a refusal is not remembered.
  EXPECT_EQ(bench.google.requests_to("/token").size(), 2u);
}

// Eight calls find the same due token at once, and a single refresh must serve them all. Without
// that sharing, the fake would count up to eight token requests.
TEST(EnsureValidToken, ConcurrentDueCallsMakeOneRefresh) {
  GoogleBench bench;
  bench.google.accept_refresh_token("1//r");
  store(bench, OAuthTokens{"ya29.old", "1//r", kRefreshNow, std::nullopt, {}});
  // Slow enough that all eight find the token due before the first refresh ends.
  bench.google.script("/token", Reply::json(200, R"({"access_token":"ya29.new","expires_in":3599})").after(std::chrono::milliseconds(400)));
  bench.google.accept_access_token("ya29.new");
  auto manager = bench.manager();
  boost::asio::io_context ctx;
  std::vector<std::string> got;
  std::mutex mu;
  for (int i = 0; i < 8; ++i) {
    // Each call gets its own strand, so different calls can run in parallel on the four threads
    // while the steps of any one call stay in sequence.
    boost::asio::co_spawn(boost::asio::make_strand(ctx), manager->ensure_valid_token("google"),
                          [&](std::exception_ptr e, oauth::OAuthResult<std::string> r) {
                            // The completion handlers belong to different strands and may run at
                            // the same time, so the shared vector needs the lock. After the joins
                            // below it is read without one.
                            std::lock_guard lock(mu);
                            // Failures are stored as text beside the tokens, so a mismatch below
                            // prints what went wrong.
                            got.push_back(e ? "exception" : r ? *r : r.error().display());
                          });
  }
  std::vector<std::thread> threads;
  // run_for returns as soon as no work is left; the 20 seconds are only an upper bound.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ctx.run_for(std::chrono::seconds(20)); });
  for (auto& t : threads) t.join();
  ASSERT_EQ(got.size(), 8u);
  for (const auto& g : got) EXPECT_EQ(g, "ya29.new");
  EXPECT_EQ(bench.google.requests_to("/token").size(), 1u);
  EXPECT_EQ(stored(bench).access_token, "ya29.new");
  EXPECT_EQ(json::parse(quorvel::test::read_text(bench.gmail_dir() / "credentials.json"))["access_token"], "ya29.new");
}

// The fake holds the refresh's answer back for 1.5 seconds, and the disconnect runs in that gap.
// The late token must not bring the account back: it is neither stored nor returned, and it is
// revoked.
TEST(EnsureValidToken, RefreshEndingAfterADisconnectIsDroppedAndRevoked) {
  GoogleBench bench;
  bench.google.accept_refresh_token("1//r");
  store(bench, OAuthTokens{"ya29.old", "1//r", kRefreshNow, std::nullopt, {}});
  bench.google.script("/token", Reply::json(200, R"({"access_token":"ya29.late","expires_in":3599})").after(std::chrono::milliseconds(1500)));
  auto manager = bench.manager();
  boost::asio::io_context ctx;
  std::optional<oauth::OAuthResult<std::string>> refreshed;
  std::optional<oauth::OAuthResult<void>> disconnected;
  std::atomic<bool> refreshed_first{false};
  boost::asio::co_spawn(boost::asio::make_strand(ctx), manager->ensure_valid_token("google"),
                        [&](std::exception_ptr, oauth::OAuthResult<std::string> r) { refreshed = std::move(r); });
  // The refresh is spawned before this thread starts, because a context without work would return
  // from run_for at once. With a single runner, both handlers execute on one thread, so the
  // results need no lock and are read after the join.
  std::thread runner([&] { ctx.run_for(std::chrono::seconds(20)); });
  // Ensures that the refresh has already reached the fake; a disconnect before that would test a
  // different order.
  ASSERT_TRUE(bench.google.server.wait_for_requests(1, std::chrono::seconds(10)));
  // The refresh is under way at Google; the account is disconnected meanwhile, without
  // waiting for it.
  boost::asio::co_spawn(boost::asio::make_strand(ctx), manager->disconnect("google"),
                        [&](std::exception_ptr, oauth::OAuthResult<void> r) {
                          // Taken at the moment the disconnect ends: if the refresh already had a
                          // result, the disconnect would have waited for it.
                          refreshed_first = refreshed.has_value();
                          disconnected = std::move(r);
                        });
  runner.join();
  ASSERT_TRUE(refreshed && disconnected);
  EXPECT_TRUE(disconnected->has_value());
  EXPECT_FALSE(refreshed_first);
  ASSERT_FALSE(refreshed->has_value());
  EXPECT_EQ(refreshed->error().display(), "저장소 오류: google 토큰이 없습니다. 먼저 연결하세요.");
  EXPECT_FALSE(fs::exists(bench.token_file()));
  EXPECT_FALSE(fs::exists(bench.gmail_dir() / "credentials.json"));
  // The stored pair is revoked at once, and what the late refresh got after it: nothing
  // stays valid at Google.
  auto revoked = bench.google.requests_to("/revoke");
  // Three requests, not four: the late answer carries no refresh token. The slashes of 1//r are
  // form-encoded, which gives 1%2F%2Fr.
  ASSERT_EQ(revoked.size(), 3u);
  EXPECT_EQ(revoked[0].body, "token=ya29.old");
  EXPECT_EQ(revoked[1].body, "token=1%2F%2Fr");
  EXPECT_EQ(revoked[2].body, "token=ya29.late");
  EXPECT_FALSE(manager->status("google")->connected);
}

// Here a new sign-in overtakes the slow refresh. The caller of the refresh gets the new sign-in's
// access token, the late one is dropped, and the stored tokens stay those of the connect. Unlike
// after a disconnect, no revocation is sent.
TEST(EnsureValidToken, RefreshEndingAfterANewConnectLeavesTheNewTokens) {
  GoogleBench bench;
  bench.google.accept_refresh_token("1//r");
  store(bench, OAuthTokens{"ya29.old", "1//r", kRefreshNow, std::nullopt, {}});
  // The refresh's answer only: the connect's code exchange gets the fake's own.
  bench.google.script_once("/token", Reply::json(200, R"({"access_token":"ya29.late","expires_in":3599})").after(std::chrono::milliseconds(1500)));
  auto manager = bench.manager(std::make_shared<quorvel::test::FollowingOpener>());
  boost::asio::io_context ctx;
  std::optional<oauth::OAuthResult<std::string>> refreshed;
  std::optional<oauth::OAuthResult<OAuthTokens>> connected;
  boost::asio::co_spawn(boost::asio::make_strand(ctx), manager->ensure_valid_token("google"),
                        [&](std::exception_ptr, oauth::OAuthResult<std::string> r) { refreshed = std::move(r); });
  std::thread runner([&] { ctx.run_for(std::chrono::seconds(20)); });
  ASSERT_TRUE(bench.google.server.wait_for_requests(1, std::chrono::seconds(10)));
  boost::asio::co_spawn(boost::asio::make_strand(ctx), manager->connect("google"),
                        [&](std::exception_ptr, oauth::OAuthResult<OAuthTokens> r) { connected = std::move(r); });
  runner.join();
  ASSERT_TRUE(refreshed && connected);
  ASSERT_TRUE(connected->has_value()) << connected->error().display();
  EXPECT_EQ(refreshed->value_or(""), (*connected)->access_token);
  EXPECT_EQ(stored(bench), **connected);
  EXPECT_TRUE(bench.google.requests_to("/revoke").empty());
}

TEST(Disconnect, RevokesAccessThenRefreshAndKeepsTheClientFile) {
  struct Case {
    const char* what;
    std::optional<OAuthTokens> tokens;
    std::vector<std::string> revoked;
  };
  const std::vector<Case> cases = {
      {"both tokens", OAuthTokens{"ya29.a", "1//r", kRefreshNow, {}, {}}, {"token=ya29.a", "token=1%2F%2Fr"}},
      {"no refresh token", OAuthTokens{"ya29.a", "", kRefreshNow, {}, {}}, {"token=ya29.a"}},
      {"no token file", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GoogleBench bench;
    if (c.tokens) store(bench, *c.tokens);
    auto google = bench.provider();
    // This call and the next put the Gmail files in place first; otherwise the check below that
    // credentials.json is gone would pass without any removal.
    ASSERT_TRUE(google.setup_gmail_mcp_credentials().has_value());
    ASSERT_TRUE(oauth::GoogleOAuthProvider::write_gmail_mcp_tokens(OAuthTokens{"a", "r", 1, {}, {}}).has_value());
    // Every revocation is refused, yet the disconnect must still succeed, try both tokens and
    // delete the local files.
    bench.google.script("/revoke", Reply::json(400, "{}"));
    auto manager = bench.manager();
    quorvel::test::LogCapture log({"quorvel_core::oauth"}, util::log::Level::info);
    auto done = run(manager->disconnect("google"));
    ASSERT_TRUE(done.has_value()) << done.error().display();
    std::vector<std::string> bodies;
    for (const auto& r : bench.google.requests_to("/revoke")) bodies.push_back(r.body);
    EXPECT_EQ(bodies, c.revoked);
    EXPECT_FALSE(fs::exists(bench.token_file()));
    EXPECT_FALSE(fs::exists(bench.gmail_dir() / "credentials.json"));
    EXPECT_TRUE(fs::exists(bench.gmail_dir() / "gcp-oauth.keys.json"));
    EXPECT_EQ(log.matching({"INFO", "OAuth 연결 해제: Google"}).size(), 1u);
  }
  // Providers are looked up by the exact lowercase id; the display name "Google" from the log line
  // is not accepted.
  GoogleBench bench;
  EXPECT_EQ(run(bench.manager()->disconnect("Google")).error().display(), "프로바이더를 찾을 수 없음: Google");
}

TEST(Connect, GmailFilesThatFailTakeTheTokenFileBack) {
  GoogleBench bench;
  // A plain file where the Gmail directory belongs makes writing the Gmail files fail after Google
  // has already issued tokens, so connect has to undo the sign-in.
  quorvel::test::write_text(bench.gmail_dir(), "in the way");
  auto manager = bench.manager(std::make_shared<quorvel::test::FollowingOpener>());
  auto got = run(manager->connect("google"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().display().starts_with("저장소 오류: ")) << got.error().display();
  EXPECT_FALSE(fs::exists(bench.token_file()));
  EXPECT_FALSE(manager->status("google")->connected);
  // The tokens of that sign-in are revoked, access token first.
  const auto issued = bench.google.issued_tokens();
  ASSERT_EQ(issued.size(), 2u);
  std::vector<std::string> revoked;
  for (const auto& r : bench.google.requests_to("/revoke")) revoked.push_back(quorvel::test::parse_form(r.body)["token"]);
  // Comparing whole vectors checks the order as well as the values; parse_form undoes the
  // encoding, so the tokens compare as issued.
  EXPECT_EQ(revoked, issued);

  fs::remove(bench.gmail_dir());
  quorvel::test::LogCapture log({"quorvel_core::oauth"}, util::log::Level::info);
  auto ok = run(manager->connect("google"));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(stored(bench), *ok);
  // Still the two from the failed sign-in: the successful one revokes nothing.
  EXPECT_EQ(bench.google.requests_to("/revoke").size(), 2u);
  EXPECT_EQ(log.matching({"INFO", "OAuth 연결 완료: Google (user@example.com)"}).size(), 1u);
  EXPECT_EQ(run(manager->connect("github")).error().display(), "프로바이더를 찾을 수 없음: github");
}

// Connect must not be blocked by an unusable token file, nor destroy it. Each case fails to load
// differently: invalid JSON, valid JSON without the expected fields, and a byte that is not UTF-8.
TEST(Connect, ATokenFileThatDoesNotLoadIsSetAsideFirst) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"broken JSON", "{broken"}, {"not the record", "{}"}, {"not UTF-8", "{\"access_token\":\"\xff\"}"}};
  for (const auto& [what, content] : cases) {
    SCOPED_TRACE(what);
    GoogleBench bench;
    quorvel::test::write_text(bench.token_file(), content);
    auto manager = bench.manager(std::make_shared<quorvel::test::FollowingOpener>());
    quorvel::test::LogCapture log({"quorvel_core::persistence"}, util::log::Level::warn);
    auto ok = run(manager->connect("google"));
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    EXPECT_EQ(stored(bench), *ok);
    // The name of the moved file has a varying end, so it is searched for by prefix. Exactly one
    // must exist, with the original bytes, and exactly one warning must be logged.
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(bench.oauth_dir()))
      if (e.path().filename().string().starts_with("google.json.corrupt-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(quorvel::test::read_text(aside[0]), content);
    EXPECT_EQ(log.lines().size(), 1u);
  }
}

}  // namespace
