// The Google provider against the loopback fake: refresh, revocation, account e-mail,
// the browser sign-in, and the Gmail compatibility files.
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_socket.hpp"
#include "unit/oauth/google_bench.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>

using namespace quorvel::core;
using oauth::OAuthError;
using oauth::OAuthTokens;
using quorvel::test::FakeGoogle;
using quorvel::test::GoogleBench;
using quorvel::test::LogCapture;
using quorvel::test::Reply;
using quorvel::test::mode_of;
using quorvel::test::run;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The bench's clock starts here and no test in this file moves it, so expiry times can be compared
// exactly.
constexpr std::uint64_t kNow = GoogleBench::kNow;



// A refresh makes two requests: the stored token is posted to /token, then the new access token
// fetches the e-mail. The rows vary the first answer and show which odd members are replaced by
// defaults instead of failing the refresh.
TEST(GoogleRefresh, ReadsTheTokenAnswer) {
  struct Case {
    const char* what;
    json members;  // merged into the fake's answer
    std::uint64_t expires_at;
    std::vector<std::string> scopes;
  };
  const std::vector<std::string> three = {"https://www.googleapis.com/auth/gmail.readonly",
                                          "https://www.googleapis.com/auth/calendar",
                                          "https://www.googleapis.com/auth/drive.file"};
  // The fake grants 3599 seconds and the provider's own default is 3600, so one second tells which
  // was used: -5 is rejected and gives kNow + 3600, while an untouched answer gives kNow + 3599.
  // Zero counts as a real lifetime and expires at kNow itself. A scope text is split at blanks
  // with empty pieces dropped, so " a  b " yields two entries.
  const std::vector<Case> cases = {
      {"as Google answers", json::object(), kNow + 3599, three},
      {"expires_in absent", {{"expires_in", nullptr}}, kNow + 3600, three},
      {"expires_in negative", {{"expires_in", -5}}, kNow + 3600, three},
      {"expires_in fractional", {{"expires_in", 3599.5}}, kNow + 3600, three},
      {"expires_in a string", {{"expires_in", "3600"}}, kNow + 3600, three},
      {"expires_in zero", {{"expires_in", 0}}, kNow, three},
      {"extra blanks in scope", {{"scope", " a  b "}}, kNow + 3599, {"a", "b"}},
      {"scope absent", {{"scope", nullptr}}, kNow + 3599, {}},
      {"scope not a text", {{"scope", json::array({"a"})}}, kNow + 3599, {}},
      {"a new refresh token is not taken", {{"refresh_token", "1//other"}}, kNow + 3599, three},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh bench for each row keeps the request log and the issued tokens empty at the start,
    // which the at(0) and the size checks below depend on.
    GoogleBench bench;
    bench.google.accept_refresh_token("1//stored");
    bench.google.token_answer(c.members);
    auto google = bench.provider();
    auto got = run(google.refresh("1//stored"));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->access_token, bench.google.issued_tokens().at(0));
    // The result keeps the refresh token that was passed in, even in the row whose answer offers
    // "1//other".
    EXPECT_EQ(got->refresh_token, "1//stored");
    EXPECT_EQ(got->expires_at, c.expires_at);
    EXPECT_EQ(got->granted_scopes, c.scopes);
    EXPECT_EQ(got->email, "user@example.com");
    auto posts = bench.google.requests_to("/token");
    ASSERT_EQ(posts.size(), 1u);
    // Comparing the whole body fixes the field order as well as the encoding: each slash of
    // "1//stored" becomes %2F. The secret is joined in as it stands, so the fake's secret must
    // consist of characters that form encoding leaves alone.
    EXPECT_EQ(posts[0].body, std::string("refresh_token=1%2F%2Fstored&client_id=fake-client.apps&client_secret=") +
                                 FakeGoogle::kClientSecret + "&grant_type=refresh_token");
    auto info = bench.google.requests_to("/oauth2/v2/userinfo");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].header("Authorization"), "Bearer " + got->access_token);
  }
}

// A failure at /token fails the refresh, whereas a refused user info request merely leaves the
// e-mail empty, since the tokens are already in hand by then.
TEST(GoogleRefresh, Failures) {
  struct Case {
    const char* what;
    std::optional<Reply> token;     // scripted /token answer
    std::optional<Reply> userinfo;  // scripted /oauth2/v2/userinfo answer
    std::string display;            // "" : success without e-mail
  };
  // In the first row the text before the first colon comes from the error kind and the next part
  // from the refresh step, followed by the server's body unchanged. The sign-in has its own
  // wording for that middle part.
  const std::vector<Case> cases = {
      {"400 carries the body", Reply::json(400, R"({"error":"invalid_grant"})"), std::nullopt,
       R"(토큰 교환 실패: 토큰 갱신 실패: {"error":"invalid_grant"})"},
      {"body not JSON", Reply::text(200, "<html>"), std::nullopt, "토큰 교환 실패: error decoding response body"},
      {"no access token", Reply::json(200, R"({"access_token":7})"), std::nullopt, "토큰 교환 실패: access_token 누락"},
      {"no answer", Reply::close_without_answer(), std::nullopt, ""},  // display checked by prefix below
      {"user info refused: no e-mail", std::nullopt, Reply::json(401, "{}"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GoogleBench bench;
    bench.google.accept_refresh_token("1//stored");
    // An endpoint that is not scripted keeps the fake's ordinary answer, so each row disturbs one
    // step alone.
    if (c.token) bench.google.script("/token", *c.token);
    if (c.userinfo) bench.google.script("/oauth2/v2/userinfo", *c.userinfo);
    auto google = bench.provider();
    auto got = run(google.refresh("1//stored"));
    // This row leaves display blank just as the successful row does, so it is picked out by name
    // before the blank check. Renaming the row means changing this comparison too.
    if (std::string(c.what) == "no answer") {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, OAuthError::Kind::HttpRequest);
      // The message goes on with the request's URL, which depends on where the fake is listening,
      // so just the beginning is compared.
      EXPECT_TRUE(got.error().display().starts_with("HTTP 요청 실패: error sending request for url (")) << got.error().display();
    } else if (c.display.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(got->email, std::nullopt);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), c.display);
    }
  }
}

// An HTTP refusal and a lost connection are told apart: a 400 is logged and counts as success,
// while a request that gets no answer returns RevokeFailed.
TEST(GoogleRevoke, RefusalIsAWarningOnly) {
  GoogleBench bench;
  auto google = bench.provider();
  {
    // The capture has to exist before the call so that it sees the warning, and the inner block
    // ends it before the later revocations.
    LogCapture log({"quorvel_core::oauth::google"});
    bench.google.script("/revoke", Reply::json(400, R"({"error":"invalid_token"})"));
    auto got = run(google.revoke("ya29.gone"));
    EXPECT_TRUE(got.has_value());
    EXPECT_EQ(log.matching({"WARN", R"(토큰 폐기 응답: {"error":"invalid_token"})"}).size(), 1u);
  }
  auto posts = bench.google.requests_to("/revoke");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, "token=ya29.gone");
  EXPECT_EQ(posts[0].header("Content-Type"), "application/x-www-form-urlencoded");

  // With the script cleared the fake answers for itself again, which covers the plain success
  // between the two kinds of trouble.
  bench.google.clear_script("/revoke");
  EXPECT_TRUE(run(google.revoke("ya29.fine")).has_value());
  bench.google.script("/revoke", Reply::close_without_answer());
  auto dropped = run(google.revoke("ya29.x"));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().kind, OAuthError::Kind::RevokeFailed);
  // The token travels in the request body, and the error text must not repeat it, because such
  // texts are meant for display.
  EXPECT_EQ(dropped.error().display().find("ya29.x"), std::string::npos);
}

// Called directly, the lookup reports its failures as errors; refresh and authorize turn the same
// failures into a missing e-mail. A null e-mail is treated like an absent one.
TEST(GoogleUserInfo, Answers) {
  struct Case {
    const char* what;
    Reply reply;
    std::string display;  // "" : the e-mail
  };
  const std::vector<Case> cases = {
      {"the e-mail", Reply::json(200, R"({"email":"a@b.c","id":"1"})"), ""},
      {"401", Reply::json(401, R"({"error":"x"})"), "HTTP 요청 실패: 사용자 정보 조회 실패"},
      {"no email", Reply::json(200, R"({"id":"1"})"), "HTTP 요청 실패: email 필드 누락"},
      {"email null", Reply::json(200, R"({"email":null})"), "HTTP 요청 실패: email 필드 누락"},
      {"not JSON", Reply::text(200, "nope"), "HTTP 요청 실패: error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GoogleBench bench;
    bench.google.script("/oauth2/v2/userinfo", c.reply);
    auto google = bench.provider();
    auto got = run(google.user_info("ya29.tok"));
    if (c.display.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, "a@b.c");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), c.display);
    }
    // Checked for failing rows as well: the bearer token is sent whatever the answer turns out to
    // be. at(0) throws if no request was made, which also fails the test.
    EXPECT_EQ(bench.google.requests_to("/oauth2/v2/userinfo").at(0).header("Authorization"), "Bearer ya29.tok");
  }
}

// Redirect address, state and challenge are passed in, so the URL is fully determined and can be
// compared as one text. Scopes are joined by %20 rather than a plus sign, colons and slashes are
// escaped, and the '-' and '_' of the challenge stay as they are.
TEST(GoogleSignIn, AuthorizationUrlCarriesNineParametersInOrder) {
  GoogleBench bench;
  auto google = bench.provider();
  const std::string url = google.authorization_url("http://127.0.0.1:5555", "st-1", "ch_-1");
  EXPECT_EQ(url, bench.google.base_url() +
                     "/o/oauth2/v2/auth?client_id=fake-client.apps&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555"
                     "&response_type=code&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgmail.readonly%20"
                     "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcalendar%20https%3A%2F%2Fwww.googleapis.com%2Fauth"
                     "%2Fdrive.file&state=st-1&code_challenge=ch_-1&code_challenge_method=S256&access_type=offline"
                     "&prompt=consent");
}

// Runs the whole chain: authorize opens the consent URL, the opener follows the redirect back to
// the loopback port, the code is exchanged at /token with the verifier, and the e-mail is fetched
// last.
TEST(GoogleSignIn, EndToEndThroughTheConsentRedirect) {
  GoogleBench bench;
  auto browser = std::make_shared<quorvel::test::FollowingOpener>();
  auto google = bench.provider(browser);
  // Level info is requested because the start message looked for below is logged at INFO.
  LogCapture log({"quorvel_core::oauth::google"}, util::log::Level::info);
  auto got = run(google.authorize());
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(bench.google.pkce_verified(), 1u);
  EXPECT_TRUE(bench.google.refusals().empty());
  const auto issued = bench.google.issued_tokens();
  // The fake lists the access token first and the refresh token second, and both must arrive in
  // the matching fields.
  ASSERT_EQ(issued.size(), 2u);
  EXPECT_EQ(got->access_token, issued[0]);
  EXPECT_EQ(got->refresh_token, issued[1]);
  EXPECT_EQ(got->expires_at, kNow + 3599);
  EXPECT_EQ(got->email, "user@example.com");
  EXPECT_EQ(got->granted_scopes.size(), 3u);

  // The consent request: a 43-character challenge of the base64url alphabet, a UUID state.
  const std::string consent = browser->opened_url();
  auto q = quorvel::test::parse_form(consent.substr(consent.find('?') + 1));
  // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character that takes 43 characters
  // once the padding is left off.
  EXPECT_TRUE(std::regex_match(q["code_challenge"], std::regex("[A-Za-z0-9_-]{43}")));
  // The fixed 4 marks a version 4 (random) UUID, and the group after it must start with 8, 9, a or
  // b, the standard variant.
  EXPECT_TRUE(std::regex_match(q["state"], std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // The exchange: the six fields in order; the verifier is what the challenge was made of.
  auto posts = bench.google.requests_to("/token");
  ASSERT_EQ(posts.size(), 1u);
  // Code, secret, port and verifier are matched by pattern since the code, port and verifier are
  // drawn per run; names and order of the fields are literal. The redirect address is sent again
  // here, as the exchange has to name the one used for consent.
  EXPECT_TRUE(std::regex_match(posts[0].body,
                               std::regex("code=[^&]+&client_id=fake-client\\.apps&client_secret=[^&]+&redirect_uri="
                                          "http%3A%2F%2F127\\.0\\.0\\.1%3A[0-9]+&grant_type=authorization_code&"
                                          "code_verifier=[A-Za-z0-9_-]{43}")))
      << posts[0].body;
  auto page = browser->wait_page();
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->starts_with("HTTP/1.1 200 OK"));
  EXPECT_NE(page->find("인증 완료!"), std::string::npos);
  // The port is taken from the redirect address inside the consent URL, so the log line must name
  // the port that the browser is really sent to.
  const std::uint16_t port = quorvel::test::redirect_port_of(consent);
  EXPECT_EQ(log.matching({"INFO", "OAuth 인증 시작: 브라우저에서 Google 로그인 대기 중 (포트: " + std::to_string(port) + ")"}).size(), 1u);

  // A second sign-in draws its own state, verifier and port.
  auto again = run(google.authorize());
  ASSERT_TRUE(again.has_value());
  auto q2 = quorvel::test::parse_form(browser->opened_url().substr(browser->opened_url().find('?') + 1));
  EXPECT_NE(q2["state"], q["state"]);
  EXPECT_NE(q2["code_challenge"], q["code_challenge"]);
  // The counter runs over the life of the bench, so two means that the second sign-in passed the
  // verifier check as well.
  EXPECT_EQ(bench.google.pkce_verified(), 2u);
}

// Covers what can go wrong after the browser has opened. The number of /token requests shows how
// far each sign-in got: 0 when the redirect brought no usable code, 1 when the exchange itself
// failed.
TEST(GoogleSignIn, Failures) {
  struct Case {
    const char* what;
    std::function<void(FakeGoogle&)> script;
    std::string display;
    std::size_t token_requests;
    std::string page_text = "";  // what the browser is shown, when checked
  };
  // A foreign state gets an explanatory page but leaves the listener waiting, hence the timeout
  // text. A denied consent does end the sign-in, with the error name taken from the redirect.
  const std::vector<Case> cases = {
      // Another state cannot end the sign-in: it waits on for the right one, up to its limit.
      {"another state comes back: no token request", [](FakeGoogle& g) { g.consent_state("0000"); },
       "인증 타임아웃", 0, "state 파라미터 불일치 — CSRF 공격 가능성"},
      {"consent denied", [](FakeGoogle& g) { g.consent_error("access_denied"); }, "HTTP 요청 실패: OAuth 에러: access_denied",
       0},
      {"exchange refused", [](FakeGoogle& g) { g.script("/token", Reply::json(400, R"({"error":"invalid_grant"})")); },
       R"(토큰 교환 실패: 토큰 교환 실패: {"error":"invalid_grant"})", 1},
      {"no access token", [](FakeGoogle& g) { g.token_answer({{"access_token", nullptr}}); },
       "토큰 교환 실패: access_token 누락", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GoogleBench bench;
    c.script(bench.google);
    auto browser = std::make_shared<quorvel::test::FollowingOpener>();
    auto options = bench.options(browser);
    // The foreign state row waits this limit out in full, so the value sets the running time of
    // the test; the other rows finish earlier.
    options.sign_in_limit = std::chrono::seconds(3);
    oauth::GoogleOAuthProvider google(options);
    auto got = run(google.authorize());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), c.display);
    EXPECT_EQ(bench.google.requests_to("/token").size(), c.token_requests);
    // The browser gets a page on failure too. Rows that name no page text check just that one
    // arrived.
    auto page = browser->wait_page();
    ASSERT_TRUE(page.has_value());
    EXPECT_NE(page->find(c.page_text), std::string::npos) << *page;
  }
}

// The connection limit is what frees the sign-in from a peer that stalls in the middle of a
// request, and the genuine redirect must still be answered afterwards.
TEST(GoogleSignIn, AHalfSentConnectionDoesNotSpoilTheRedirect) {
  // Another local program connects first and sends half a request line, then waits.
  class HalfSentFirst final : public util::UrlOpener {
   public:
    ~HalfSentFirst() override {
      if (fd_ >= 0) ::close(fd_);
    }
    // The provider is already listening when it calls open, so the port can be read from the
    // consent URL and the stray connection is made before the browser's.
    util::Expected<void, std::string> open(std::string_view url) const override {
      fd_ = quorvel::test::connect_loopback(quorvel::test::redirect_port_of(std::string(url)));
      const std::string half = "GET /?state=";
      (void)!::send(fd_, half.data(), half.size(), MSG_NOSIGNAL);
      return browser.open(url);
    }
    // Reads until the other side closes. It blocks while the connection is open, so it is called
    // after the sign-in has finished.
    std::string stray_answer() const {
      std::string out;
      char buf[1024];
      ssize_t n;
      while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
      return out;
    }
    quorvel::test::FollowingOpener browser;
    // Mutable because open is const in the interface. The value -1 means not connected and keeps
    // the destructor from closing anything.
    mutable int fd_ = -1;
  };
  GoogleBench bench;
  auto opener = std::make_shared<HalfSentFirst>();
  auto options = bench.options(opener);
  options.sign_in_limit = std::chrono::seconds(20);
  // One second for a stalled connection against twenty for the sign-in: if the stray peer could
  // hold things up until the overall limit, the eight-second bound below would fail.
  options.redirect_connection_limit = std::chrono::seconds(1);
  oauth::GoogleOAuthProvider google(options);
  const auto t0 = std::chrono::steady_clock::now();
  auto got = run(google.authorize());
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
  EXPECT_EQ(bench.google.pkce_verified(), 1u);
  auto page = opener->browser.wait_page();
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->starts_with("HTTP/1.1 200 OK"));
  // The stray connection was closed without an answer.
  EXPECT_EQ(opener->stray_answer(), "");
}

// Differs from the half-sent case in that no connection limit comes to the rescue, so this passes
// only if connections are handled side by side.
TEST(GoogleSignIn, SilentConnectionsDoNotHoldUpTheRedirect) {
  // Ten local programs connect before the browser and never send a byte. Each may stay
  // silent for longer than the whole sign-in may take: only a redirect served beside
  // them can finish it.
  class TenSilentFirst final : public util::UrlOpener {
   public:
    ~TenSilentFirst() override {
      for (int fd : fds_) ::close(fd);
    }
    util::Expected<void, std::string> open(std::string_view url) const override {
      const auto port = quorvel::test::redirect_port_of(std::string(url));
      // All ten connect before the browser is started, so a listener that served its connections
      // strictly in turn would reach the redirect last.
      for (int i = 0; i < 10; ++i) fds_.push_back(quorvel::test::connect_loopback(port));
      return browser.open(url);
    }
    // What each silent connection got before it was closed.
    std::vector<std::string> answers() const {
      std::vector<std::string> out;
      for (int fd : fds_) {
        std::string got;
        char buf[1024];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
        // A return of 0 is an orderly close, and whatever was read is reported. A negative result
        // gets its own marker, so that a reset or an invalid descriptor cannot pass for an empty
        // answer.
        out.push_back(n == 0 ? got : "<recv failed>");
      }
      return out;
    }
    quorvel::test::FollowingOpener browser;
    mutable std::vector<int> fds_;
  };
  GoogleBench bench;
  auto opener = std::make_shared<TenSilentFirst>();
  auto options = bench.options(opener);
  options.sign_in_limit = std::chrono::seconds(20);
  // Sixty seconds of allowed silence exceed the twenty of the sign-in, so waiting out even one of
  // these connections would end in a timeout.
  options.redirect_connection_limit = std::chrono::seconds(60);
  oauth::GoogleOAuthProvider google(options);
  auto got = run(google.authorize());
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(bench.google.pkce_verified(), 1u);
  auto page = opener->browser.wait_page();
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->starts_with("HTTP/1.1 200 OK"));
  // Confirms that the ten connections were really made, since with fewer the success above would
  // prove less.
  ASSERT_EQ(opener->fds_.size(), 10u);
  for (int fd : opener->fds_) ASSERT_GE(fd, 0);
  // The sign-in's end closed them without an answer.
  EXPECT_EQ(opener->answers(), std::vector<std::string>(10, ""));
}

// An empty client id is a legal setting that the provider accepts when built; authorize is what
// refuses it, with a message naming the file to fill in.
TEST(GoogleSignIn, NoClientIdFailsBeforeTheBrowser) {
  GoogleBench bench;
  // Replaces the bench's settings before the provider is built, since the provider takes its
  // client from this file.
  quorvel::test::write_text(bench.oauth_dir() / "google-client.json", R"({"client_id":"","client_secret":"s"})");
  auto silent = std::make_shared<quorvel::test::SilentOpener>();
  auto options = bench.options(silent);
  // The silent opener never completes a sign-in, so with a limit this long an authorize that got
  // as far as waiting would miss the two-second bound below.
  options.sign_in_limit = std::chrono::seconds(60);
  oauth::GoogleOAuthProvider google(options);
  ASSERT_EQ(google.client_id(), "");
  const auto t0 = std::chrono::steady_clock::now();
  auto got = run(google.authorize());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(),
            "토큰 교환 실패: OAuth 클라이언트 ID가 설정되지 않았습니다. ~/.quorvel/oauth/google-client.json에 "
            "client_id와 client_secret을 넣으세요.");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(silent->opened_url(), "");
  // Looks at the whole request log instead of one path: the refusal comes before any network
  // traffic to the fake.
  EXPECT_TRUE(bench.google.server.requests().empty());
}

// The access token is the one member a sign-in cannot do without. A missing refresh token becomes
// an empty text, a missing lifetime 3600 seconds, missing scopes an empty list, and a failed user
// info request no e-mail.
TEST(GoogleSignIn, SparseTokenAnswer) {
  GoogleBench bench;
  bench.google.token_answer({{"refresh_token", nullptr}, {"expires_in", nullptr}, {"scope", nullptr}});
  bench.google.script("/oauth2/v2/userinfo", Reply::json(500, "{}"));
  auto google = bench.provider(std::make_shared<quorvel::test::FollowingOpener>());
  auto got = run(google.authorize());
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->refresh_token, "");
  EXPECT_EQ(got->expires_at, kNow + 3600);
  EXPECT_TRUE(got->granted_scopes.empty());
  EXPECT_EQ(got->email, std::nullopt);
}

// Both ways of ending without a redirect must also close the listening port, which is tested by
// connecting to it afterwards.
TEST(GoogleSignIn, TimeLimitAndFailingOpener) {
  GoogleBench bench;
  {
    auto silent = std::make_shared<quorvel::test::SilentOpener>();
    auto options = bench.options(silent);
    options.sign_in_limit = std::chrono::seconds(1);
    oauth::GoogleOAuthProvider google(options);
    const auto t0 = std::chrono::steady_clock::now();
    auto got = run(google.authorize());
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), "인증 타임아웃");
    // Accepts a measured wait up to 50 ms short of the one-second limit, while still ruling out an
    // early return.
    EXPECT_GE(waited, std::chrono::milliseconds(950));
    EXPECT_LT(waited, std::chrono::seconds(10));
    int err = 0;
    // The opener kept the consent URL, which holds the port. ECONNREFUSED shows that nothing
    // listens there any more, as opposed to a connection failing for some other reason.
    EXPECT_EQ(quorvel::test::connect_loopback(quorvel::test::redirect_port_of(silent->opened_url()), &err), -1);
    EXPECT_EQ(err, ECONNREFUSED);
  }
  {
    // A browser that cannot be started fails at once, whatever the limit.
    class Failing final : public util::UrlOpener {
     public:
      util::Expected<void, std::string> open(std::string_view url) const override {
        // Stored before failing, because the test needs the port and no browser ever gets to use
        // it.
        url_ = std::string(url);
        return util::unexpected(std::string("xdg-open exited with status 3"));
      }
      mutable std::string url_;
    };
    auto failing = std::make_shared<Failing>();
    auto options = bench.options(failing);
    options.sign_in_limit = std::chrono::seconds(60);
    oauth::GoogleOAuthProvider google(options);
    const auto t0 = std::chrono::steady_clock::now();
    auto got = run(google.authorize());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), "브라우저 열기 실패: xdg-open exited with status 3");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    int err = 0;
    EXPECT_EQ(quorvel::test::connect_loopback(quorvel::test::redirect_port_of(failing->url_), &err), -1);
    EXPECT_EQ(err, ECONNREFUSED);
  }
  // Neither sign-in obtained a code, so there was nothing to exchange.
  EXPECT_TRUE(bench.google.requests_to("/token").empty());
}

// Two files are written by two routes: the client keys need a provider, for its client and
// endpoints, while the token file is written by a static function from the tokens alone.
TEST(GmailFiles, WrittenOwnerOnlyInSortedKeyOrder) {
  GoogleBench bench;
  {
    // With a mask of 0 the process removes no permission bits, so the 0600 checked below has to
    // come from the writer itself.
    quorvel::test::UmaskGuard umask(0);
    auto google = bench.provider();
    ASSERT_TRUE(google.setup_gmail_mcp_credentials().has_value());
    ASSERT_TRUE(oauth::GoogleOAuthProvider::write_gmail_mcp_tokens(OAuthTokens{"ya29.a", "", 1700000123, "x@y.z", {}})
                    .has_value());
  }
  const fs::path keys = bench.gmail_dir() / "gcp-oauth.keys.json";
  const fs::path creds = bench.gmail_dir() / "credentials.json";
  EXPECT_EQ(mode_of(keys), 0600u);
  EXPECT_EQ(mode_of(creds), 0600u);
  // The endpoints written are the ones the provider was built with, here the fake's. The
  // comparison covers the two-space indent and the absence of a final newline.
  EXPECT_EQ(quorvel::test::read_text(keys),
            "{\n  \"installed\": {\n    \"auth_uri\": \"" + bench.google.base_url() +
                "/o/oauth2/v2/auth\",\n    \"client_id\": \"fake-client.apps\",\n    \"client_secret\": \"" +
                FakeGoogle::kClientSecret + "\",\n    \"redirect_uris\": [\n      \"http://localhost\"\n    ],\n"
                "    \"token_uri\": \"" + bench.google.base_url() + "/token\"\n  }\n}");
  // Seconds become milliseconds: 1700000123 is written as 1700000123000. The e-mail and the scopes
  // of the record do not appear in this file, and an empty refresh token is still written.
  EXPECT_EQ(quorvel::test::read_text(creds),
            "{\n  \"access_token\": \"ya29.a\",\n  \"expiry_date\": 1700000123000,\n  \"refresh_token\": \"\",\n"
            "  \"token_type\": \"Bearer\"\n}");
  // Past what a JavaScript reader holds exactly, the expiry is capped.
  ASSERT_TRUE(oauth::GoogleOAuthProvider::write_gmail_mcp_tokens(OAuthTokens{"a", "r", UINT64_MAX, {}, {}}).has_value());
  // The cap is 2^53 - 1, the largest integer a double holds without ambiguity. UINT64_MAX seconds
  // would not even fit 64 bits after multiplying by 1000, so the limit has to apply before the
  // product can wrap.
  EXPECT_NE(quorvel::test::read_text(creds).find("\"expiry_date\": 9007199254740991,"), std::string::npos);
}

// A plain file occupies the path of the directory, so neither writer can create its target. Both
// must report this instead of replacing what is there.
TEST(GmailFiles, DirectoryInTheWayFailsAndWritesNothing) {
  GoogleBench bench;
  quorvel::test::write_text(bench.gmail_dir(), "not a directory");
  auto google = bench.provider();
  auto keys = google.setup_gmail_mcp_credentials();
  auto creds = oauth::GoogleOAuthProvider::write_gmail_mcp_tokens(OAuthTokens{"a", "r", 1, {}, {}});
  ASSERT_FALSE(keys.has_value());
  ASSERT_FALSE(creds.has_value());
  EXPECT_EQ(keys.error().kind, OAuthError::Kind::Storage);
  EXPECT_TRUE(keys.error().display().starts_with("저장소 오류: ")) << keys.error().display();
  // The display must be longer than its prefix, so the underlying reason is passed on; its wording
  // is left open.
  EXPECT_GT(keys.error().display().size(), std::string("저장소 오류: ").size());
  EXPECT_EQ(quorvel::test::read_text(bench.gmail_dir()), "not a directory");
}

}  // namespace
