// The "gmail" server against the loopback Google fake, through the built-in transport.
#include "mcp/builtin/gmail.hpp"

#include "mcp/builtin/google_catalogues.hpp"
#include "support/google_api_bench.hpp"
#include "util/json_record.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

using namespace quorvel::core::mcp;
using namespace quorvel::core::mcp::builtin;
using quorvel::test::Reply;
using nlohmann::json;

namespace {

// Runs the Gmail tools against a fake Google API and compares both sides of each exchange: the
// text the user gets and the request targets the fake recorded. The fixture connects a bench,
// builds one handler on it and sends tool calls through the bench. Tests either add messages and
// labels to the fake or script a raw reply for one path, which then replaces the fake's own answer
// there. Expected texts are compared character for character, so a change of wording, spacing or
// order in a tool's output shows up here.
constexpr const char* kMessages = "/gmail/v1/users/me/messages";

// sodium_base64_encoded_len counts the closing NUL that sodium_bin2base64 writes, so the buffer is
// one byte too long for a std::string and is cut back at the NUL. With the default variant "ab"
// becomes "YWI"; with the padded one it becomes "YWI=".
std::string b64url(std::string_view bytes, int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING) {
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Because the text travels as base64, a part can carry bytes that are not valid UTF-8, which
// json::dump() would refuse in a plain string.
json part(std::string mime, std::string_view text) { return {{"mimeType", mime}, {"body", {{"data", b64url(text)}}}}; }

// The extra payload is merged key by key at the top level, so it can add a "body" or replace the
// default "text/plain" type, while the headers stay unless it names them too.
json message(std::string id, json headers, json payload_extra = json::object(), std::string snippet = "") {
  json payload = {{"mimeType", "text/plain"}, {"headers", std::move(headers)}};
  payload.update(payload_extra);
  return {{"id", id}, {"snippet", snippet}, {"payload", payload}};
}

class GmailServer : public ::testing::Test {
 protected:
  // sodium_init() gives 0 the first time, 1 when it has already run and -1 on failure, so a later
  // test in the same process must accept 1 as well.
  void SetUp() override {
    ASSERT_EQ(sodium_init() >= 0, true);
    bench_.connect();
    gmail_ = bench_.handler<GmailHandler>();
  }
  quorvel::test::GoogleCallOutcome call(std::string tool, std::string_view args) {
    return bench_.call(gmail_, std::move(tool), args);
  }
  // Keeps the order in which the requests were recorded and leaves out requests to other paths, so
  // the counts and the back() checks below concern Gmail traffic alone.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : bench_.requests_under("/gmail")) out.push_back(r.target);
    return out;
  }

  // Declared before the handler so that it is destroyed after gmail_ lets go of it.
  quorvel::test::GoogleApiBench bench_;
  std::shared_ptr<GmailHandler> gmail_;
};

}  // namespace

TEST_F(GmailServer, DescribesItself) {
  EXPECT_EQ(gmail_->id(), "gmail");
  auto info = gmail_->server_info();
  // The raw strings use the delimiter x because the server name is followed by )" inside the text,
  // which would end a plain R"( literal. Comparing the written JSON also pins the order of the
  // keys.
  EXPECT_EQ(quorvel::core::util::json::write(info),
            R"x({"protocolVersion":"2025-03-26","capabilities":{"tools":{"listChanged":false}},)x"
            R"x("serverInfo":{"name":"Gmail (내장)","version":"0.2.13"},"instructions":"Quorvel 내장 Gmail MCP 서버"})x");
  EXPECT_EQ(gmail_->list_tools(), gmail_tools());
}

TEST_F(GmailServer, SearchFetchesEachListedMessageAndCountsThem) {
  bench_.google.add_message(message("m1", {{{"name", "From"}, {"value", "kim@example.com"}},
                                           {{"name", "Subject"}, {"value", "회의"}},
                                           {{"name", "Date"}, {"value", "Mon, 1 Jun 2026"}}},
                                    json::object(), "내일 뵙겠습니다"));
  // Has no headers at all: sender and subject then get a placeholder, while date and preview stay
  // empty.
  bench_.google.add_message(message("m2", json::array()));
  auto out = call("gmail_search", R"({"query":"from:kim is:unread"})");
  EXPECT_EQ(out.text,
            "검색 결과 (2/2건):\n\nID: m1\n보낸 사람: kim@example.com\n제목: 회의\n날짜: Mon, 1 Jun 2026\n미리보기: 내일 뵙겠습니다\n"
            "\n---\nID: m2\n보낸 사람: (발신자 없음)\n제목: (제목 없음)\n날짜: \n미리보기: \n");
  // One list request comes first, then one metadata request for each message in list order. In the
  // query ":" becomes %3A and a space becomes %20, not "+".
  EXPECT_EQ(targets(), (std::vector<std::string>{
                           "/gmail/v1/users/me/messages?q=from%3Akim%20is%3Aunread&maxResults=10",
                           "/gmail/v1/users/me/messages/m1?format=metadata",
                           "/gmail/v1/users/me/messages/m2?format=metadata",
                       }));
  // The follow-up fetches need the token as much as the list request does, so each recorded
  // request is checked.
  for (const auto& r : bench_.requests_under("/gmail"))
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + quorvel::test::GoogleApiBench::kToken);
}

TEST_F(GmailServer, SearchSkipsEntriesWithoutIdAndReadsTheEstimateLeniently) {
  bench_.google.add_message(message("m1", json::array()));
  bench_.google.add_message(message("m2", json::array()));
  // The middle entry has no id and must cause no fetch, which leaves three requests: the list, m1
  // and m2. The missing resultSizeEstimate is read as 0, hence "2/0" in the header.
  bench_.google.script(kMessages, Reply::json(200, R"({"messages":[{"id":"m1"},{"threadId":"t"},{"id":"m2"}]})"));
  auto out = call("gmail_search", "{}");
  EXPECT_TRUE(out.text.starts_with("검색 결과 (2/0건):\n\nID: m1\n")) << out.text;
  EXPECT_NE(out.text.find("\n---\nID: m2\n"), std::string::npos);
  EXPECT_EQ(targets().front(), "/gmail/v1/users/me/messages?q=in%3Ainbox&maxResults=10");
  EXPECT_EQ(targets().size(), 3u);

  // Only a non-negative whole number is taken as maxResults: 5 and even 0 are sent on, while 5.5,
  // -1 and "5" fall back to 10. The last row shows that "-", ".", "_" and "~" are not
  // percent-encoded.
  const std::pair<const char*, const char*> counts[] = {
      {R"({"maxResults":5})", "maxResults=5"},   {R"({"maxResults":5.5})", "maxResults=10"},
      {R"({"maxResults":-1})", "maxResults=10"}, {R"({"maxResults":"5"})", "maxResults=10"},
      {R"({"maxResults":0})", "maxResults=0"},   {R"({"query":"a-b.c_d~e"})", "q=a-b.c_d~e&maxResults=10"},
  };
  // An empty list gives the "no results" text even though the estimate says 4.
  bench_.google.script(kMessages, Reply::json(200, R"({"messages":[],"resultSizeEstimate":4})"));
  for (const auto& [args, sent] : counts) {
    const auto before = targets().size();
    EXPECT_EQ(call("gmail_search", args).text, "검색 결과가 없습니다.");
    // Exactly one new request proves that the target checked next belongs to this call and that no
    // message was fetched.
    ASSERT_EQ(targets().size(), before + 1) << args;
    EXPECT_TRUE(targets().back().ends_with(sent)) << targets().back();
  }
}

TEST_F(GmailServer, OneFailedFetchFailsTheSearch) {
  bench_.google.add_message(message("m1", json::array()));
  // "gone" was not added to the fake, so its fetch gets a 404. The error replaces the whole
  // result; m1 is not shown as a partial answer.
  bench_.google.script(kMessages, Reply::json(200, R"({"messages":[{"id":"m1"},{"id":"gone"}]})"));
  EXPECT_EQ(call("gmail_search", "{}").text,
            R"(API 호출 실패: HTTP 404 Not Found: {"error":{"code":404,"message":"Not Found"}})");
}

TEST_F(GmailServer, ReadsAMessageWhoseIdHoldsReservedCharacters) {
  // Header names match in any letter case. The first "To" has a number as its value and is passed
  // over, so the later "to" supplies the recipient.
  bench_.google.add_message(message("a/b?c",
                                    {{{"name", "SUBJECT"}, {"value", "대문자"}},
                                     {{"name", "from"}, {"value", "lee@example.com"}},
                                     {{"name", "To"}, {"value", 5}},
                                     {{"name", "to"}, {"value", "me@example.com"}}},
                                    {{"body", {{"data", b64url("본문입니다")}}}}));
  EXPECT_EQ(call("gmail_read", R"({"messageId":"a/b?c"})").text,
            "보낸 사람: lee@example.com\n받는 사람: me@example.com\n제목: 대문자\n날짜: \n\n본문입니다");
  // The id has to stay a single path segment: a bare "/" would split it and a bare "?" would start
  // the query.
  EXPECT_EQ(targets().back(), "/gmail/v1/users/me/messages/a%2Fb%3Fc?format=full");
  // Unescaped, ".." would mean one step up the path. Only the target matters here, so the reply is
  // ignored.
  call("gmail_read", R"({"messageId":".."})");
  EXPECT_EQ(targets().back(), "/gmail/v1/users/me/messages/%2E%2E?format=full");
}

TEST_F(GmailServer, TheBodyIsTheFirstReadablePlainTextPartElseHtml) {
  // The decoder takes the unpadded form only, so this otherwise valid text counts as unreadable.
  const std::string padded = b64url("ab", sodium_base64_VARIANT_URLSAFE);  // "YWI="
  ASSERT_EQ(padded.back(), '=');
  struct Case {
    const char* what;
    json payload;
    const char* body;
  };
  auto multi = [](std::string type, std::vector<json> parts) { return json{{"mimeType", type}, {"parts", parts}}; };
  auto raw = [](std::string type, const std::string& data) { return json{{"mimeType", type}, {"body", {{"data", data}}}}; };
  // The search goes depth first: in "nested" the plain part inside multipart/related wins over the
  // later sibling and over the HTML before it. An unreadable plain part is skipped, not fatal, so
  // the next one is tried; with padding in both the plain and the HTML part nothing is left and
  // the placeholder appears. A null payload ends the same way.
  const Case cases[] = {
      {"plain beside html", multi("multipart/alternative", {part("text/html", "<b>x</b>"), part("text/plain", "plain")}),
       "plain"},
      {"html only", multi("multipart/alternative", {part("text/html", "<p>웹</p>")}), "<p>웹</p>"},
      {"nested",
       multi("multipart/mixed", {multi("multipart/related", {part("text/html", "h"), part("text/plain", "깊은 곳")}),
                                 part("text/plain", "later")}),
       "깊은 곳"},
      {"padded data everywhere", multi("multipart/alternative", {raw("text/plain", padded), raw("text/html", padded)}),
       "(본문을 읽을 수 없습니다)"},
      {"line break in data", raw("text/plain", b64url("abcdefgh").insert(4, "\n")), "(본문을 읽을 수 없습니다)"},
      {"invalid UTF-8 skipped", multi("multipart/alternative", {part("text/plain", "\xff\xfe"), part("text/plain", "다음")}),
       "다음"},
      {"mime type case matters", multi("multipart/mixed", {part("Text/Plain", "x")}), "(본문을 읽을 수 없습니다)"},
      {"no payload", nullptr, "(본문을 읽을 수 없습니다)"},
  };
  for (const auto& c : cases) {
    // Scripting the same path again replaces the reply of the previous case.
    bench_.google.script(std::string(kMessages) + "/m",
                         Reply::json(200, json{{"id", "m"}, {"payload", c.payload}}.dump()));
    auto out = call("gmail_read", R"({"messageId":"m"})");
    EXPECT_EQ(out.text, std::string("보낸 사람: (발신자 없음)\n받는 사람: \n제목: (제목 없음)\n날짜: \n\n") + c.body) << c.what;
  }
}

TEST_F(GmailServer, ListsLabels) {
  // L1 has no type and is listed as "user".
  bench_.google.set_labels({{{"id", "INBOX"}, {"name", "INBOX"}, {"type", "system"}}, {{"id", "L1"}, {"name", "업무"}}});
  EXPECT_EQ(call("gmail_list_labels", "{}").text, "라벨 목록 (2개):\n\nINBOX  INBOX  (system)\nL1  업무  (user)");
  EXPECT_EQ(targets().back(), "/gmail/v1/users/me/labels");
  // A reply without a "labels" member counts as an empty list, not as an error.
  bench_.google.script("/gmail/v1/users/me/labels", Reply::json(200, "{}"));
  EXPECT_EQ(call("gmail_list_labels", "{}").text, "라벨 목록 (0개):\n\n");
}

TEST_F(GmailServer, FailedRequestsCarryStatusAndBody) {
  // The body follows the status even when it is empty, which leaves a trailing ": ". 599 has no
  // registered reason phrase, so a fixed text stands in. The EUC-KR body must arrive as readable
  // Korean, and a 200 that is not JSON still fails.
  const std::pair<Reply, const char*> cases[] = {
      {Reply::json(404, R"({"error":"x"})"), R"(API 호출 실패: HTTP 404 Not Found: {"error":"x"})"},
      {Reply::text(500, ""), "API 호출 실패: HTTP 500 Internal Server Error: "},
      {Reply::text(599, "odd"), "API 호출 실패: HTTP 599 <unknown status code>: odd"},
      {Reply::encoded(403, "금지됨", "EUC-KR"), "API 호출 실패: HTTP 403 Forbidden: 금지됨"},
      {Reply::text(200, "<html>"), "API 호출 실패: error decoding response body"},
  };
  for (const auto& [reply, text] : cases) {
    bench_.google.script("/gmail/v1/users/me/labels", reply);
    auto out = call("gmail_list_labels", "{}");
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.text, text);
  }
}

TEST_F(GmailServer, ArgumentsAndNamesAreCheckedBeforeTheTokenAndNoTokenSendsNothing) {
  // The handler already exists at this point, so the token has to be looked up at each call and
  // not kept from construction.
  bench_.disconnect();
  // With no token stored, a bad argument or tool name must still give its own message, which shows
  // the order of the checks. Names match exactly: a capital letter or a trailing space makes a
  // tool unknown.
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"gmail_read", "{}"}, "잘못된 인자: messageId가 필요합니다"},
      {{"gmail_read", R"({"messageId":7})"}, "잘못된 인자: messageId가 필요합니다"},
      {{"Gmail_search", "{}"}, "알 수 없는 도구: Gmail_search"},
      {{"gmail_search ", "{}"}, "알 수 없는 도구: gmail_search "},
      {{"gmail_search", "{}"}, "인증 필요: 저장소 오류: google 토큰이 없습니다. 먼저 연결하세요."},
      {{"gmail_list_labels", "{}"}, "인증 필요: 저장소 오류: google 토큰이 없습니다. 먼저 연결하세요."},
  };
  for (const auto& [c, text] : cases) {
    auto out = call(c.first, c.second);
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.text, text) << c.first;
  }
  EXPECT_TRUE(targets().empty());
}
