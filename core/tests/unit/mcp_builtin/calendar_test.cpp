// The "calendar" server against the loopback Google fake, through the built-in transport.
#include "mcp/builtin/calendar.hpp"

#include "mcp/builtin/google_catalogues.hpp"
#include "support/google_api_bench.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

using namespace quorvel::core::mcp;
using namespace quorvel::core::mcp::builtin;
using quorvel::test::Reply;
using nlohmann::json;
using namespace std::chrono;

namespace {

// Each case sends one tool call to a CalendarHandler and checks both ends of it: the text the
// caller gets back and the HTTP request the fake Google API recorded. The fixture stores a
// connection first, then builds the handler with a fixed clock, so default time windows come out
// the same on every run. Events are added to the fake, or a raw reply is scripted for a path,
// before the call that should meet them. Cases about rejected arguments compare the recorded
// requests instead, to show that nothing went out.
constexpr const char* kEvents = "/calendar/v3/calendars/primary/events";

// 2026-03-24T05:06:07.123456Z
const system_clock::time_point kNow = system_clock::time_point(seconds(1774328767)) + microseconds(123456);

class CalendarServer : public ::testing::Test {
 protected:
  // The clock has to be set in the options before they are moved into the handler. Without it the
  // default window would follow the real time and its expected query could not be written down.
  void SetUp() override {
    bench_.connect();
    auto o = bench_.options();
    o.now = [] { return kNow; };
    calendar_ = bench_.handler<CalendarHandler>(std::move(o));
  }
  quorvel::test::GoogleCallOutcome call(std::string tool, std::string_view args) {
    return bench_.call(calendar_, std::move(tool), args);
  }
  // Only calendar paths are kept, so traffic to other endpoints of the fake cannot shift the
  // counts or the last entry.
  std::vector<quorvel::test::RecordedRequest> sent() { return bench_.requests_under("/calendar"); }
  // Needs at least one calendar request on record, because back() on an empty vector is undefined.
  std::string last_target() { return sent().back().target; }

  quorvel::test::GoogleApiBench bench_;
  // Declared after the bench, so it is released first and the fixture's handle to the handler does
  // not outlive the bench.
  std::shared_ptr<CalendarHandler> calendar_;
};

}  // namespace

// The fraction takes the shortest of 0, 3, 6 or 9 digits that loses nothing: 120 ms prints as
// .120, not .12, and 5 ns needs all nine digits. A zero fraction drops the point as well. The
// offset is written +00:00, not Z.
TEST(Rfc3339, FractionDigitsFollowThePrecision) {
  const system_clock::time_point base(seconds(1774328767));
  // The nanosecond entry converts implicitly only where the system clock itself counts in
  // nanoseconds; with a coarser clock this table would not compile.
  const std::pair<system_clock::duration, const char*> cases[] = {
      {seconds(0), "2026-03-24T05:06:07+00:00"},
      {milliseconds(120), "2026-03-24T05:06:07.120+00:00"},
      {microseconds(123456), "2026-03-24T05:06:07.123456+00:00"},
      {nanoseconds(5), "2026-03-24T05:06:07.000000005+00:00"},
      {seconds(604800), "2026-03-31T05:06:07+00:00"},
  };
  for (const auto& [offset, text] : cases)
    EXPECT_EQ(rfc3339_utc(base + duration_cast<system_clock::duration>(offset)), text);
}

TEST_F(CalendarServer, DescribesItself) {
  EXPECT_EQ(calendar_->id(), "calendar");
  EXPECT_EQ(calendar_->server_info().serverInfo.name, "Google Calendar (내장)");
  EXPECT_EQ(calendar_->server_info().instructions, "Quorvel 내장 Google Calendar MCP 서버");
  EXPECT_EQ(calendar_->list_tools(), calendar_tools());
}

TEST_F(CalendarServer, TheDefaultWindowIsSevenDaysFromTheInjectedClock) {
  EXPECT_EQ(call("calendar_list_events", "{}").text, "해당 기간에 일정이 없습니다.");
  // Both ends derive from one clock reading, so they share the .123456 fraction and lie exactly
  // 604800 seconds apart. The plus of the offset must travel as %2B, since a bare plus in a query
  // is commonly read as a space.
  EXPECT_EQ(last_target(), std::string(kEvents) +
                               "?timeMin=2026-03-24T05%3A06%3A07.123456%2B00%3A00"
                               "&timeMax=2026-03-31T05%3A06%3A07.123456%2B00%3A00"
                               "&maxResults=10&singleEvents=true&orderBy=startTime");
  // Given times pass through unparsed, even "x". An empty query adds no q parameter. For
  // maxResults, any non-negative integer is kept without a cap, so 0 and 5000 are sent as they
  // are, while -3, 2.5 and the string "20" fall back to 10.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"timeMin":"2026-03-24T00:00:00+09:00","timeMax":"x"})",
       "?timeMin=2026-03-24T00%3A00%3A00%2B09%3A00&timeMax=x&maxResults=10&singleEvents=true&orderBy=startTime"},
      {R"({"timeMin":"a","timeMax":"b","query":"팀 회의"})",
       "?timeMin=a&timeMax=b&maxResults=10&singleEvents=true&orderBy=startTime&q=%ED%8C%80%20%ED%9A%8C%EC%9D%98"},
      {R"({"timeMin":"a","timeMax":"b","query":""})", "?timeMin=a&timeMax=b&maxResults=10&singleEvents=true&orderBy=startTime"},
      {R"({"timeMin":"a","timeMax":"b","maxResults":0})", "?timeMin=a&timeMax=b&maxResults=0&singleEvents=true&orderBy=startTime"},
      {R"({"timeMin":"a","timeMax":"b","maxResults":5000})", "?timeMin=a&timeMax=b&maxResults=5000&singleEvents=true&orderBy=startTime"},
      {R"({"timeMin":"a","timeMax":"b","maxResults":-3})", "?timeMin=a&timeMax=b&maxResults=10&singleEvents=true&orderBy=startTime"},
      {R"({"timeMin":"a","timeMax":"b","maxResults":2.5})", "?timeMin=a&timeMax=b&maxResults=10&singleEvents=true&orderBy=startTime"},
      {R"({"timeMin":"a","timeMax":"b","maxResults":"20"})", "?timeMin=a&timeMax=b&maxResults=10&singleEvents=true&orderBy=startTime"},
  };
  for (const auto& [args, query] : cases) {
    call("calendar_list_events", args);
    EXPECT_EQ(last_target(), std::string(kEvents) + query) << args;
  }
}

TEST_F(CalendarServer, ListsEventsAsBlocks) {
  bench_.google.add_event({{"id", "e1"}, {"summary", "회의"}, {"status", "confirmed"},
                           {"start", {{"dateTime", "2026-03-24T10:00:00+09:00"}}},
                           {"end", {{"dateTime", "2026-03-24T11:00:00+09:00"}}}, {"location", "3층"}});
  // An empty summary is shown as empty, because the placeholder is for a missing one. An empty
  // location, in contrast, drops its whole line.
  bench_.google.add_event({{"id", "e2"}, {"summary", ""}, {"start", {{"date", "2026-03-25"}}},
                           {"end", {{"date", "2026-03-26"}}}, {"location", ""}});
  // A dateTime that is present but not a string gives an empty start, and the date beside it is
  // not used as a fallback.
  bench_.google.add_event({{"id", "e3"}, {"start", {{"dateTime", 5}, {"date", "2026-03-27"}}}});
  EXPECT_EQ(call("calendar_list_events", "{}").text,
            "일정 목록 (3건):\n\n"
            "ID: e1\n제목: 회의\n시작: 2026-03-24T10:00:00+09:00\n종료: 2026-03-24T11:00:00+09:00\n상태: confirmed\n장소: 3층"
            "\n\n---\n\n"
            "ID: e2\n제목: \n시작: 2026-03-25\n종료: 2026-03-26\n상태: "
            "\n\n---\n\n"
            "ID: e3\n제목: (제목 없음)\n시작: \n종료: \n상태: ");
  // An empty list, no list and a list of the wrong type all read as no events rather than as an
  // error.
  for (const char* answer : {R"({"items":[]})", "{}", R"({"items":{}})"}) {
    bench_.google.script(kEvents, Reply::json(200, answer));
    EXPECT_EQ(call("calendar_list_events", "{}").text, "해당 기간에 일정이 없습니다.") << answer;
  }
}

TEST_F(CalendarServer, ReadsOneEventInDetail) {
  // The id holds a slash to test path encoding. Of the three attendees only the one with a string
  // email is listed, and having no response status it is shown as needsAction.
  bench_.google.add_event({{"id", "a/b"}, {"summary", "워크숍"}, {"status", "tentative"},
                           {"start", {{"date", "2026-03-24"}}}, {"end", {{"date", "2026-03-25"}}},
                           {"description", "준비물 없음"}, {"organizer", {{"email", "boss@example.com"}}},
                           {"attendees", {{{"displayName", "no mail"}}, {{"email", "kim@example.com"}}, {{"email", 4}}}},
                           {"htmlLink", "https://calendar.google.com/e"}});
  EXPECT_EQ(call("calendar_get_event", R"({"eventId":"a/b"})").text,
            "제목: 워크숍\n시작: 2026-03-24\n종료: 2026-03-25\n상태: tentative\n설명: 준비물 없음\n주최자: boss@example.com\n"
            "참석자:\n  - kim@example.com (needsAction)\n링크: https://calendar.google.com/e");
  // The slash becomes %2F, so the id stays one path segment instead of naming a deeper resource.
  EXPECT_EQ(last_target(), std::string(kEvents) + "/a%2Fb");
  // An id made of dots is encoded too, so it does not go out as a literal parent-directory
  // segment.
  call("calendar_get_event", R"({"eventId":".."})");
  EXPECT_EQ(last_target(), std::string(kEvents) + "/%2E%2E");
}

TEST_F(CalendarServer, CreatesAnEventWithTheBodyItWasGiven) {
  quorvel::test::LogCapture cap({"quorvel_core::mcp::builtin::calendar"});
  // The numeric timeZone is replaced by Asia/Seoul and the number among the attendees is skipped.
  // The empty description is a string, so it is still sent.
  auto out = call("calendar_create_event",
                  R"({"summary":"팀 회의","startDateTime":"2026-03-24T10:00:00+09:00","endDateTime":"2026-03-24T11:00:00+09:00",
                      "timeZone":9,"description":"","attendees":["a@example.com",3,"b@example.com"]})");
  EXPECT_EQ(out.text, "일정 생성 완료\nID: evt-1\n제목: 팀 회의\n링크: https://calendar.google.com/event?eid=evt-1");
  auto req = sent().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, kEvents);
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  // The comparison is on raw bytes, so it also fixes the sorted key order and the time zone
  // repeated in both start and end.
  EXPECT_EQ(req.body,
            R"({"attendees":[{"email":"a@example.com"},{"email":"b@example.com"}],"description":"",)"
            R"("end":{"dateTime":"2026-03-24T11:00:00+09:00","timeZone":"Asia/Seoul"},)"
            R"("start":{"dateTime":"2026-03-24T10:00:00+09:00","timeZone":"Asia/Seoul"},"summary":"팀 회의"})");
  EXPECT_TRUE(cap.contains("INFO quorvel_core::mcp::builtin::calendar: 일정 생성 완료 event_id=evt-1 summary=팀 회의"));

  // When no attendee survives the filter, the attendees key is left out instead of being sent as
  // an empty array.
  call("calendar_create_event", R"({"summary":"s","startDateTime":"a","endDateTime":"b","timeZone":"UTC","attendees":[1]})");
  EXPECT_EQ(sent().back().body,
            R"({"end":{"dateTime":"b","timeZone":"UTC"},"start":{"dateTime":"a","timeZone":"UTC"},"summary":"s"})");

  // A success reply without id, summary or link still counts as created: the id reads "unknown",
  // the title comes from the request and the link stays empty.
  bench_.google.script(kEvents, Reply::json(200, R"({"status":"confirmed"})"));
  EXPECT_EQ(call("calendar_create_event", R"({"summary":"s","startDateTime":"a","endDateTime":"b"})").text,
            "일정 생성 완료\nID: unknown\n제목: s\n링크: ");
  EXPECT_TRUE(cap.contains("일정 생성 완료 event_id=unknown summary=s"));
}

TEST_F(CalendarServer, UpdatesOnlyTheGivenMembers) {
  bench_.google.add_event({{"id", "e1"}, {"summary", "옛 제목"}});
  quorvel::test::LogCapture cap({"quorvel_core::mcp::builtin::calendar"});
  // Only start was given, so only start is in the body. The default time zone is added to it, and
  // the title in the answer comes from the stored event.
  EXPECT_EQ(call("calendar_update_event", R"({"eventId":"e1","startDateTime":"2026-03-24T10:00:00+09:00"})").text,
            "일정 수정 완료\nID: e1\n제목: 옛 제목");
  auto req = sent().back();
  EXPECT_EQ(req.method, "PATCH");
  EXPECT_EQ(req.target, std::string(kEvents) + "/e1");
  EXPECT_EQ(req.body, R"({"start":{"dateTime":"2026-03-24T10:00:00+09:00","timeZone":"Asia/Seoul"}})");
  EXPECT_TRUE(cap.contains("INFO quorvel_core::mcp::builtin::calendar: 일정 수정 완료 event_id=e1"));
  EXPECT_EQ(bench_.google.event("e1")->at("start").at("timeZone"), "Asia/Seoul");

  // An empty location is sent as an empty string, so presence of the argument decides, not its
  // content.
  call("calendar_update_event", R"({"eventId":"e1","summary":"새 제목","location":"","attendees":["x@example.com"]})");
  EXPECT_EQ(sent().back().body, R"({"attendees":[{"email":"x@example.com"}],"location":"","summary":"새 제목"})");

  // Unlike creation, an update does not fall back to the requested title: a non-string summary in
  // the reply gives the placeholder even though "x" was sent.
  bench_.google.script(std::string(kEvents) + "/e1", Reply::json(200, R"({"summary":7})"));
  EXPECT_EQ(call("calendar_update_event", R"({"eventId":"e1","summary":"x"})").text, "일정 수정 완료\nID: e1\n제목: (제목 없음)");

  const auto before = sent().size();
  // A time zone alone changes nothing, and an attendee list that is empty or filters down to
  // nothing does not count as a field. The unchanged request count shows that each is refused
  // before sending.
  for (const char* args : {R"({"eventId":"e1"})", R"({"eventId":"e1","timeZone":"UTC"})",
                           R"({"eventId":"e1","attendees":[]})", R"({"eventId":"e1","attendees":[1,null]})"}) {
    auto out = call("calendar_update_event", args);
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.text, "잘못된 인자: 수정할 필드가 없습니다") << args;
  }
  EXPECT_EQ(sent().size(), before);
}

TEST_F(CalendarServer, DeletesAnEventAnsweredWithNoContent) {
  // An unencoded # would cut the path off as a fragment and a bare % would start an escape, so the
  // id must become e%231%25.
  bench_.google.add_event({{"id", "e#1%"}, {"summary", "x"}});
  quorvel::test::LogCapture cap({"quorvel_core::mcp::builtin::calendar"});
  EXPECT_EQ(call("calendar_delete_event", R"({"eventId":"e#1%"})").text, "일정이 삭제되었습니다 (ID: e#1%)");
  EXPECT_EQ(sent().back().method, "DELETE");
  EXPECT_EQ(sent().back().target, std::string(kEvents) + "/e%231%25");
  EXPECT_FALSE(bench_.google.event("e#1%"));
  EXPECT_TRUE(cap.contains("INFO quorvel_core::mcp::builtin::calendar: 일정 삭제 완료 event_id=e#1%"));
  // The second deletion meets an id that no longer exists, and the error carries the status line
  // and the reply body through to the caller.
  auto gone = call("calendar_delete_event", R"({"eventId":"e#1%"})");
  EXPECT_EQ(gone.text, R"(API 호출 실패: HTTP 404 Not Found: {"error":{"code":404,"message":"Not Found"}})");
  // An empty id is still a string, so it passes the argument check and leaves the path ending in a
  // slash.
  call("calendar_delete_event", R"({"eventId":""})");
  EXPECT_EQ(sent().back().target, std::string(kEvents) + "/");
}

TEST_F(CalendarServer, RefusesBeforeTheTokenAndSendsNothing) {
  // With no token stored, a case can only show its argument error if that check runs before the
  // token lookup. The last entry has nothing wrong with its arguments and therefore reaches the
  // token error. Values of the wrong type count as missing, required fields are checked in the
  // order summary, start, end, and tool names are case-sensitive.
  bench_.disconnect();
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"calendar_get_event", R"({"eventId":5})"}, "잘못된 인자: eventId가 필요합니다"},
      {{"calendar_create_event", "{}"}, "잘못된 인자: summary가 필요합니다"},
      {{"calendar_create_event", R"({"summary":1})"}, "잘못된 인자: summary가 필요합니다"},
      {{"calendar_create_event", R"({"summary":"s"})"}, "잘못된 인자: startDateTime이 필요합니다"},
      {{"calendar_create_event", R"({"summary":"s","startDateTime":"a"})"}, "잘못된 인자: endDateTime이 필요합니다"},
      {{"calendar_update_event", R"({"summary":"s"})"}, "잘못된 인자: eventId가 필요합니다"},
      {{"calendar_update_event", R"({"eventId":"e"})"}, "잘못된 인자: 수정할 필드가 없습니다"},
      {{"calendar_delete_event", "{}"}, "잘못된 인자: eventId가 필요합니다"},
      {{"", "{}"}, "알 수 없는 도구: "},
      {{"Calendar_list_events", "{}"}, "알 수 없는 도구: Calendar_list_events"},
      {{"calendar_list_events", "{}"}, "인증 필요: 저장소 오류: google 토큰이 없습니다. 먼저 연결하세요."},
  };
  for (const auto& [c, text] : cases) EXPECT_EQ(call(c.first, c.second).text, text) << c.first << " " << c.second;
  EXPECT_TRUE(sent().empty());
}

TEST_F(CalendarServer, AWriteAnsweredWithoutJsonIsAnErrorAndLogsNothing) {
  quorvel::test::LogCapture cap({"quorvel_core::mcp::builtin::calendar"});
  // The status is 200, so only decoding the body can fail here. The success line must be logged
  // after decoding, or it would appear for a call reported as failed.
  bench_.google.script(kEvents, Reply::text(200, "ok"));
  EXPECT_EQ(call("calendar_create_event", R"({"summary":"s","startDateTime":"a","endDateTime":"b"})").text,
            "API 호출 실패: error decoding response body");
  EXPECT_FALSE(cap.contains("일정 생성 완료"));
}
