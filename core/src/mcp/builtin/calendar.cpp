/*
 * Turns calendar tool calls into Google Calendar REST requests and the JSON answers into Korean
 * plain text. call_tool picks an operation by name; the operation reads its arguments, asks for an
 * access token, sends one request and formats the result. Required arguments are checked before
 * the token is asked for, so an incomplete call ends without either step. A token or request error
 * is passed up as the outcome. The operations are member coroutines, so the handler must outlive a
 * call that is still running.
 */
#include "mcp/builtin/calendar.hpp"

#include "mcp/builtin/google_catalogues.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

#include <array>
#include <ctime>

namespace quorvel::core::mcp::builtin {

namespace asio = boost::asio;
namespace http = util::http;

namespace {

const util::log::Logger& calendar_logger() { return util::log::Logger::get("quorvel_core::mcp::builtin::calendar"); }

constexpr std::string_view kCalendarName = "Google Calendar (내장)";
constexpr std::string_view kCalendarInstructions = "Quorvel 내장 Google Calendar MCP 서버";
constexpr std::string_view kNoTitle = "(제목 없음)";
// Used by create and update when the caller names no `timeZone`; it goes out beside the start and
// end times.
constexpr std::string_view kDefaultZone = "Asia/Seoul";

// The `dateTime` of a start or end object when it has one (empty when not text), else
// its `date`.
std::string when(const Json& event, std::string_view key) {
  const Json& o = member(event, key);
  if (o.is_object() && o.contains("dateTime")) return text_member(o, "dateTime");
  // All-day events carry a plain `date` and no `dateTime`, so they are shown without a time of
  // day.
  return text_member(o, "date");
}

// The id is caller text placed inside a URL path, so it is encoded before it is joined.
std::string event_path(std::string_view event_id) { return "/events/" + encode_google_value(event_id); }

// The string elements of `attendees` as {"email": …}; none when no string remains.
std::optional<Json> attendee_list(const ToolArguments& args) {
  auto it = args.find("attendees");
  if (it == args.end() || !it->second.is_array()) return std::nullopt;
  Json list = Json::array();
  for (const Json& a : it->second)
    if (a.is_string()) list.push_back(Json{{"email", a}});
  // An empty result is reported as absent, so `attendees: []` adds nothing to a request body and
  // cannot clear a guest list. With ["a", 5, "b"] the number is skipped and two entries remain.
  if (list.empty()) return std::nullopt;
  return list;
}

// `date_time` is sent as the caller wrote it; neither its format nor the zone name is checked
// here.
Json moment(const std::string& date_time, const std::string& zone) {
  return Json{{"dateTime", date_time}, {"timeZone", zone}};
}

// The members every writing tool may send: description, location, attendees.
void add_optional_members(Json& body, const ToolArguments& args) {
  for (const char* key : {"description", "location"})
    if (auto v = read_text(args, key)) body[key] = *v;
  if (auto a = attendee_list(args)) body["attendees"] = std::move(*a);
}

}  // namespace

// Splits the time into whole seconds for gmtime_r and a nanosecond remainder for the fraction,
// then prints the shortest of the three fraction widths that loses nothing.
std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  // duration_cast rounds toward zero, so a time before 1970 leaves a negative remainder. One
  // nanosecond before the epoch gives 0 s and -1 ns; borrowing a second makes it -1 s and
  // 999999999 ns, printed as 1969-12-31T23:59:59.999999999+00:00.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= seconds(1);
  }
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string fraction;
  if (nanos != 0) {
    // The coarsest unit is tried first: 250000000 ns prints as ".250", while 1500000 ns is no
    // whole millisecond and prints as ".001500".
    if (nanos % 1'000'000 == 0)
      fraction = fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      fraction = fmt::format(".{:06}", nanos / 1'000);
    else
      fraction = fmt::format(".{:09}", nanos);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

types::InitializeResult CalendarHandler::server_info() const { return builtin::server_info(kCalendarName, kCalendarInstructions); }

std::vector<types::ToolDefinition> CalendarHandler::list_tools() const { return calendar_tools(); }

asio::awaitable<ToolOutcome> CalendarHandler::call_tool(std::string name, ToolArguments arguments) {
  // A tool can be called only under a name in this table. The count must match the rows: a larger
  // one would leave an entry with an empty name and a null member pointer.
  static constexpr std::array<std::pair<std::string_view, ToolOperation<CalendarHandler>>, 5> kTools{{
      {"calendar_list_events", &CalendarHandler::calendar_list_events},
      {"calendar_get_event", &CalendarHandler::calendar_get_event},
      {"calendar_create_event", &CalendarHandler::calendar_create_event},
      {"calendar_update_event", &CalendarHandler::calendar_update_event},
      {"calendar_delete_event", &CalendarHandler::calendar_delete_event},
  }};
  auto op = dispatch_tool<CalendarHandler>(this, kTools, std::move(name), std::move(arguments));
  ToolOutcome r = co_await std::move(op);
  co_return r;
}

// `path` has to start with "/" and may already hold a query string; nothing is encoded here.
std::string CalendarHandler::url(std::string_view path) const {
  return options_.api_host + std::string(kBasePath) + std::string(path);
}

// The parameters are taken by value because an asio awaitable starts only when awaited; they live
// in the coroutine frame, where references to the caller's temporaries could dangle.
asio::awaitable<ApiAnswer> CalendarHandler::api_post(util::SecretString token, std::string path, Json body,
                                                     http::Method method) const {
  http::Request req(method, url(path));
  req.bearer(token);
  req.json(body);
  auto sent = send_for_json(client_, std::move(req));
  ApiAnswer r = co_await std::move(sent);
  co_return r;
}

// Only the status matters for a deletion, so this goes through send_for_status and no JSON body is
// expected.
asio::awaitable<ApiAnswer> CalendarHandler::api_delete(util::SecretString token, std::string path) const {
  http::Request req(http::Method::delete_, url(path));
  req.bearer(token);
  auto sent = send_for_status(client_, std::move(req));
  ApiAnswer r = co_await std::move(sent);
  co_return r;
}

asio::awaitable<ToolOutcome> CalendarHandler::calendar_list_events(ToolArguments arguments) const {
  const auto max_results = read_count(arguments, "maxResults").value_or(10);
  const std::string query = read_text(arguments, "query").value_or("");
  // The clock is read once, so the two default bounds lie exactly kDefaultWindow (seven days)
  // apart. `options_.now`, when set, replaces the system clock. The default end counts from now
  // even when the caller gives `timeMin`.
  const auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
  const std::string time_min = read_text(arguments, "timeMin").value_or(rfc3339_utc(now));
  const std::string time_max = read_text(arguments, "timeMax").value_or(rfc3339_utc(now + kDefaultWindow));
  auto ask = access_token();
  auto token = co_await std::move(ask);
  if (!token) co_return util::unexpected(token.error());

  // The times contain "+" in their offset, which a query string would read as a space, so they
  // must be encoded. Ordering by startTime is accepted by the API only with singleEvents=true,
  // which also expands recurring events into single ones.
  std::string path = fmt::format("/events?timeMin={}&timeMax={}&maxResults={}&singleEvents=true&orderBy=startTime",
                                 encode_google_value(time_min), encode_google_value(time_max), max_results);
  if (!query.empty()) path += "&q=" + encode_google_value(query);
  auto fetched = get_json(url(path), std::move(*token));
  ApiAnswer answer = co_await std::move(fetched);
  if (!answer) co_return util::unexpected(answer.error());

  // `items` refers into `answer`, which therefore has to stay alive and unchanged until the text
  // is built. Every item yields one block, so items.size() is also the number of blocks shown.
  const auto& items = array_member(*answer, "items");
  if (items.empty()) co_return text_result("해당 기간에 일정이 없습니다.");
  std::vector<std::string> blocks;
  for (const Json& e : items) {
    std::string block = fmt::format("ID: {}\n제목: {}\n시작: {}\n종료: {}\n상태: {}", text_member(e, "id"),
                                    text_member(e, "summary", kNoTitle), when(e, "start"), when(e, "end"),
                                    text_member(e, "status"));
    const std::string location = text_member(e, "location");
    if (!location.empty()) block += "\n장소: " + location;
    blocks.push_back(std::move(block));
  }
  co_return text_result(fmt::format("일정 목록 ({}건):\n\n{}", items.size(), join(blocks, "\n\n---\n\n")));
}

asio::awaitable<ToolOutcome> CalendarHandler::calendar_get_event(ToolArguments arguments) const {
  auto event_id = read_text(arguments, "eventId");
  // The second argument is the Korean subject particle that fits the spoken name: "가" after a
  // vowel, "이" after a consonant, as in the calls for startDateTime.
  if (!event_id) co_return missing_argument("eventId", "가");
  auto ask = access_token();
  auto token = co_await std::move(ask);
  if (!token) co_return util::unexpected(token.error());

  auto fetched = get_json(url(event_path(*event_id)), std::move(*token));
  ApiAnswer answer = co_await std::move(fetched);
  if (!answer) co_return util::unexpected(answer.error());
  const Json& e = *answer;
  std::string text = fmt::format("제목: {}\n시작: {}\n종료: {}\n상태: {}", text_member(e, "summary", kNoTitle),
                                 when(e, "start"), when(e, "end"), text_member(e, "status"));
  // Lines are appended in call order and empty values leave no line, so the link comes last
  // because its call follows the attendee block.
  auto add = [&text](std::string_view label, const std::string& value) {
    if (!value.empty()) text += fmt::format("\n{}: {}", label, value);
  };
  add("장소", text_member(e, "location"));
  add("설명", text_member(e, "description"));
  add("주최자", text_member(member(e, "organizer"), "email"));
  std::vector<std::string> attendees;
  for (const Json& a : array_member(e, "attendees")) {
    // Attendees without an email are left out, and if none remain the heading is dropped too. A
    // missing responseStatus falls back to "needsAction", the API's word for no reply yet.
    const std::string email = text_member(a, "email");
    if (!email.empty()) attendees.push_back(fmt::format("  - {} ({})", email, text_member(a, "responseStatus", "needsAction")));
  }
  if (!attendees.empty()) text += "\n참석자:\n" + join(attendees, "\n");
  add("링크", text_member(e, "htmlLink"));
  co_return text_result(std::move(text));
}

// Required arguments are checked one at a time, so the first missing one decides the error. One
// zone serves both start and end.
asio::awaitable<ToolOutcome> CalendarHandler::calendar_create_event(ToolArguments arguments) const {
  auto summary = read_text(arguments, "summary");
  if (!summary) co_return missing_argument("summary", "가");
  auto start = read_text(arguments, "startDateTime");
  if (!start) co_return missing_argument("startDateTime", "이");
  auto end = read_text(arguments, "endDateTime");
  if (!end) co_return missing_argument("endDateTime", "이");
  const std::string zone = read_text(arguments, "timeZone").value_or(std::string(kDefaultZone));
  Json body = Json::object();
  body["summary"] = *summary;
  body["start"] = moment(*start, zone);
  body["end"] = moment(*end, zone);
  add_optional_members(body, arguments);
  auto ask = access_token();
  auto token = co_await std::move(ask);
  if (!token) co_return util::unexpected(token.error());

  auto sent = api_post(std::move(*token), "/events", std::move(body));
  ApiAnswer answer = co_await std::move(sent);
  if (!answer) co_return util::unexpected(answer.error());
  // The event already exists by now, so an answer without an id is still reported as success, with
  // "unknown" in its place.
  const std::string id = text_member(*answer, "id", "unknown");
  calendar_logger().info("일정 생성 완료", {{"event_id", id}, {"summary", *summary}});
  co_return text_result(
      fmt::format("일정 생성 완료\nID: {}\n제목: {}\n링크: {}", id, *summary, text_member(*answer, "htmlLink")));
}

// Sends a PATCH whose body holds only the members the caller gave, which leaves the other members
// of the event as they are.
asio::awaitable<ToolOutcome> CalendarHandler::calendar_update_event(ToolArguments arguments) const {
  auto event_id = read_text(arguments, "eventId");
  if (!event_id) co_return missing_argument("eventId", "가");
  const std::string zone = read_text(arguments, "timeZone").value_or(std::string(kDefaultZone));
  Json body = Json::object();
  if (auto v = read_text(arguments, "summary")) body["summary"] = *v;
  if (auto v = read_text(arguments, "startDateTime")) body["start"] = moment(*v, zone);
  if (auto v = read_text(arguments, "endDateTime")) body["end"] = moment(*v, zone);
  add_optional_members(body, arguments);
  // This test must follow the optional members, since a description alone is a valid change. A
  // call with only `eventId` and `timeZone` ends here, because the zone travels only inside a
  // start or end.
  if (body.empty()) co_return util::unexpected(BuiltinHandlerError::invalid_args("수정할 필드가 없습니다"));
  auto ask = access_token();
  auto token = co_await std::move(ask);
  if (!token) co_return util::unexpected(token.error());

  auto sent = api_post(std::move(*token), event_path(*event_id), std::move(body), http::Method::patch);
  ApiAnswer answer = co_await std::move(sent);
  if (!answer) co_return util::unexpected(answer.error());
  calendar_logger().info("일정 수정 완료", {{"event_id", *event_id}});
  // The title comes from the answer, not the arguments, so it is shown even when the update did
  // not touch it.
  co_return text_result(
      fmt::format("일정 수정 완료\nID: {}\n제목: {}", *event_id, text_member(*answer, "summary", kNoTitle)));
}

asio::awaitable<ToolOutcome> CalendarHandler::calendar_delete_event(ToolArguments arguments) const {
  auto event_id = read_text(arguments, "eventId");
  if (!event_id) co_return missing_argument("eventId", "가");
  auto ask = access_token();
  auto token = co_await std::move(ask);
  if (!token) co_return util::unexpected(token.error());

  auto sent = api_delete(std::move(*token), event_path(*event_id));
  ApiAnswer answer = co_await std::move(sent);
  if (!answer) co_return util::unexpected(answer.error());
  calendar_logger().info("일정 삭제 완료", {{"event_id", *event_id}});
  // There is no answer body to draw on, so the message repeats the id from the arguments.
  co_return text_result(fmt::format("일정이 삭제되었습니다 (ID: {})", *event_id));
}

}  // namespace quorvel::core::mcp::builtin
