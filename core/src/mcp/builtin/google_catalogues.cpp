/*
 * Builds the tool lists that the Gmail, Calendar and Drive servers publish. Each entry joins a
 * tool name, a description, an argument schema, a short title and a constant for the kind of
 * effect, and push_back order is the order clients see. The tool and argument names are a contract
 * with the handlers, which look them up by the same spelling. Defaults given here only inform the
 * caller, so a handler has to apply its own.
 */
#include "mcp/builtin/google_catalogues.hpp"

#include "mcp/builtin/frame.hpp"

namespace quorvel::core::mcp::builtin {

namespace {

// Adds the element type to an array property. The double braces make the JSON object {"type":
// "string"}, so callers are told to send a list of strings and not one comma-separated string.
Json address_list(std::string_view description) {
  Json p = schema_property("array", description);
  p["items"] = Json{{"type", "string"}};
  return p;
}

}  // namespace

// These three names are repeated in the table of GmailHandler::call_tool; add or rename a tool in
// both places.
std::vector<types::ToolDefinition> gmail_tools() {
  std::vector<types::ToolDefinition> tools;
  // The default of 10 is repeated in gmail_search as value_or(10), so change them together. The
  // schema marks "query" as required, yet the handler falls back to the inbox if it can't read
  // one.
  tools.push_back(tool_definition(
      "gmail_search", "Gmail 메일 검색",
      object_schema({{"query", text_arg("Gmail 검색 쿼리 (Gmail 검색 문법 지원, 예: from:user@example.com, is:unread, "
                                        "subject:hello)")},
                     {"maxResults", count_arg("최대 결과 수 (기본값: 10)", 10)}},
                    {"query"}),
      "Gmail 검색", kReading));
  // "messageId" is the id that gmail_search prints on the "ID:" line of each hit, which lets a
  // caller chain the two tools.
  tools.push_back(tool_definition("gmail_read", "이메일 본문 읽기",
                                  object_schema({{"messageId", text_arg("메시지 ID")}}, {"messageId"}), "이메일 읽기",
                                  kReading));
  // Json::object() gives an empty set of properties; a default-constructed Json would be null, not
  // an object.
  tools.push_back(tool_definition("gmail_list_labels", "Gmail 라벨 목록 조회", object_schema(Json::object(), {}),
                                  "Gmail 라벨 목록", kReading));
  return tools;
}

std::vector<types::ToolDefinition> calendar_tools() {
  // These properties are shared by the create and update tools, so a change of wording here
  // reaches both.
  const Json summary = text_arg("일정 제목");
  constexpr std::string_view zone_text = "시간대 (기본값: Asia/Seoul)";
  const Json description = text_arg("일정 설명");
  const Json location = text_arg("장소");
  const Json attendees = address_list("참석자 이메일 주소 목록");
  std::vector<types::ToolDefinition> tools;
  // The required list is empty, so a call with no arguments fits the schema; the descriptions say
  // that the window then runs from now to 7 days later.
  tools.push_back(tool_definition(
      "calendar_list_events", "Google Calendar 일정 목록 조회",
      object_schema({{"timeMin", text_arg("조회 시작 시간 (RFC3339, 예: 2026-03-24T00:00:00Z). 기본값: 현재 시각")},
                     {"timeMax", text_arg("조회 종료 시간 (RFC3339, 예: 2026-03-31T00:00:00Z). 기본값: 7일 후")},
                     {"maxResults", count_arg("최대 결과 수 (기본값: 10)", 10)},
                     {"query", text_arg("검색 키워드 (일정 제목, 설명 등에서 검색)")}},
                    {}),
      "일정 목록 조회", kReading));
  tools.push_back(tool_definition("calendar_get_event", "Google Calendar 일정 상세 조회",
                                  object_schema({{"eventId", text_arg("일정 ID")}}, {"eventId"}), "일정 상세 조회",
                                  kReading));
  // Title, start and end are the least an event needs here. The time zone carries "Asia/Seoul" as
  // a schema default, which a client can read without parsing the description.
  tools.push_back(tool_definition(
      "calendar_create_event", "Google Calendar 일정 생성",
      object_schema({{"summary", summary},
                     {"startDateTime", text_arg("시작 시간 (RFC3339, 예: 2026-03-24T10:00:00+09:00)")},
                     {"endDateTime", text_arg("종료 시간 (RFC3339, 예: 2026-03-24T11:00:00+09:00)")},
                     {"timeZone", schema_property("string", zone_text, "Asia/Seoul")},
                     {"description", description},
                     {"location", location},
                     {"attendees", attendees}},
                    {"summary", "startDateTime", "endDateTime"}),
      "일정 생성", kCreating));
  // Only the id is required, so a caller can send just the fields to change. Unlike in the create
  // tool, the time zone has no schema default.
  tools.push_back(tool_definition("calendar_update_event", "Google Calendar 일정 수정",
                                  object_schema({{"eventId", text_arg("수정할 일정 ID")},
                                                 {"summary", summary},
                                                 {"startDateTime", text_arg("시작 시간 (RFC3339)")},
                                                 {"endDateTime", text_arg("종료 시간 (RFC3339)")},
                                                 {"timeZone", text_arg(zone_text)},
                                                 {"description", description},
                                                 {"location", location},
                                                 {"attendees", attendees}},
                                                {"eventId"}),
                                  "일정 수정", kUpdating));
  // Marked with kDeleting, apart from the creating and updating kinds, so the kind must stay
  // correct if the entry is copied for a new tool.
  tools.push_back(tool_definition("calendar_delete_event", "Google Calendar 일정 삭제",
                                  object_schema({{"eventId", text_arg("삭제할 일정 ID")}}, {"eventId"}), "일정 삭제",
                                  kDeleting));
  return tools;
}

std::vector<types::ToolDefinition> drive_tools() {
  // Shared by drive_read and drive_get_info, which both take one file id.
  const Json file_id = text_arg("파일 ID");
  std::vector<types::ToolDefinition> tools;
  // The examples show Drive's own query language, where text values stand in single quotes; a bare
  // keyword isn't a query in it.
  tools.push_back(tool_definition(
      "drive_search", "Google Drive 파일 검색",
      object_schema({{"query", text_arg("Drive 검색 쿼리 (예: \"name contains 'report'\", \"fullText contains "
                                        "'keyword'\", \"mimeType='application/pdf'\")")},
                     {"maxResults", count_arg("최대 결과 수 (기본값: 10)", 10)}},
                    {"query"}),
      "Drive 파일 검색", kReading));
  // The long description tells the caller what comes back for each kind of file: exported text,
  // the downloaded text, or metadata only for binaries. Keep it in step with what the handler
  // does.
  tools.push_back(tool_definition("drive_read",
                                  "Google Drive 파일 내용 읽기 (Google Docs/Sheets는 텍스트로 export, 일반 텍스트 파일은 "
                                  "직접 다운로드, 바이너리는 메타정보만 반환)",
                                  object_schema({{"fileId", file_id}}, {"fileId"}), "Drive 파일 읽기", kReading));
  // The default here is 20, not the 10 of drive_search, and the folder may be left out to list the
  // top of the drive.
  tools.push_back(tool_definition(
      "drive_list", "Google Drive 폴더 내 파일 목록 조회",
      object_schema({{"folderId", text_arg("폴더 ID (기본값: root \u2014 내 드라이브 최상위)")},
                     {"maxResults", count_arg("최대 결과 수 (기본값: 20)", 20)}},
                    {}),
      "Drive 폴더 목록", kReading));
  // Content travels as a JSON string, so the tool is offered for text files only. The MIME type
  // has a schema default, while a missing folder is explained only in words.
  tools.push_back(tool_definition(
      "drive_upload", "Google Drive에 텍스트 파일 업로드",
      object_schema({{"name", text_arg("파일 이름 (예: report.txt)")},
                     {"content", text_arg("파일 내용 (텍스트)")},
                     {"mimeType", schema_property("string", "MIME 타입 (기본값: text/plain)", "text/plain")},
                     {"folderId", text_arg("업로드할 폴더 ID (생략 시 내 드라이브 최상위)")}},
                    {"name", "content"}),
      "Drive 파일 업로드", kCreating));
  tools.push_back(tool_definition("drive_get_info", "Google Drive 파일 메타데이터 상세 조회",
                                  object_schema({{"fileId", file_id}}, {"fileId"}), "Drive 파일 정보", kReading));
  return tools;
}

}  // namespace quorvel::core::mcp::builtin
