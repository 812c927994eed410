// The "drive" server against the loopback Google fake, through the built-in transport.
#include "mcp/builtin/drive.hpp"
#include "mcp/builtin/gmail.hpp"

#include "mcp/builtin/google_catalogues.hpp"
#include "support/google_api_bench.hpp"
#include "support/log_capture.hpp"
#include "support/process_probe.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

using namespace quorvel::core::mcp;
using namespace quorvel::core::mcp::builtin;
using quorvel::test::Reply;
using nlohmann::json;

namespace {

// Tool calls run through a DriveHandler against a fake Google API, and both the returned text and
// the recorded request targets are checked. The fixture connects first and then builds the
// handler; files, exports or scripted replies are put into the fake before the call that needs
// them. Reading takes a metadata request and then, depending on the type, an export, a download or
// nothing more, which is why many cases look at the last target or the number of targets. The last
// cases cover time and memory: a huge download, a silent API and a silent token endpoint.
constexpr const char* kFiles = "/drive/v3/files";

class DriveServer : public ::testing::Test {
 protected:
  void SetUp() override {
    bench_.connect();
    drive_ = bench_.handler<DriveHandler>();
  }
  quorvel::test::GoogleCallOutcome call(std::string tool, std::string_view args) {
    return bench_.call(drive_, std::move(tool), args);
  }
  // The default prefix matches every path, so an empty result means that no request at all was
  // recorded, not merely none to Drive.
  std::vector<std::string> targets(std::string_view prefix = "/") {
    std::vector<std::string> out;
    for (const auto& r : bench_.requests_under(prefix)) out.push_back(r.target);
    return out;
  }

  quorvel::test::GoogleApiBench bench_;
  std::shared_ptr<DriveHandler> drive_;
};

// Peak resident set (kB) since the last reset, and the resident set now.
long peak_rss_kb() { return quorvel::test::status_kb(0, "VmHWM"); }
long rss_kb() { return quorvel::test::status_kb(0, "VmRSS"); }

}  // namespace

TEST(DriveRules, TextTypesMediaTypesAndSizes) {
  for (const char* t : {"text/plain", "application/json", "application/xml", "image/svg+xml", "application/x-yaml",
                        "text/csv", "application/javascript", "text/markdown"})
    EXPECT_TRUE(DriveHandler::is_text_mime(t)) << t;
  for (const char* t : {"TEXT/PLAIN", "application/pdf", "", "image/png", "application/vnd.google-apps.folder"})
    EXPECT_FALSE(DriveHandler::is_text_mime(t)) << t;

  // Parameters need a name and a value, and a quoted value must be closed.
  for (const char* t : {"text/plain", "text/plain; charset=utf-8", "application/vnd.a+json;v=1", "text/x;a=\"b c\""})
    EXPECT_TRUE(DriveHandler::valid_media_type(t)) << t;
  using namespace std::string_view_literals;
  // The sv suffix keeps the embedded NUL: as a plain C string "text/pl\0ain" would end at
  // "text/pl", which is well formed, and the case would test nothing. The line break matters
  // because the type ends up in a part header, where it would begin a new header line.
  for (std::string_view t : {"text plain"sv, "text"sv, "text/"sv, "/plain"sv, "text/plain\r\nX-A: b"sv, "text/plain;"sv,
                             "text/pl\xc3\xa4in"sv, "text/plain; a"sv, "text/plain; a=\"b"sv, "text/pl\0ain"sv, ""sv})
    EXPECT_FALSE(DriveHandler::valid_media_type(t)) << t;

  // Only a string made wholly of digits, with an optional leading plus, gives a size; a JSON
  // number gives 0. The largest 64-bit value is accepted, and one more gives 0 instead of wrapping
  // round.
  const std::pair<json, std::uint64_t> sizes[] = {
      {"42", 42}, {"+42", 42}, {"12abc", 0}, {"-5", 0}, {"+", 0}, {"", 0}, {42, 0}, {nullptr, 0},
      {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 0},
  };
  for (const auto& [v, n] : sizes) EXPECT_EQ(DriveHandler::parse_size(v), n) << v.dump();
}

TEST_F(DriveServer, DescribesItself) {
  EXPECT_EQ(drive_->id(), "drive");
  EXPECT_EQ(drive_->server_info().serverInfo.name, "Google Drive (내장)");
  EXPECT_EQ(drive_->server_info().instructions, "Quorvel 내장 Google Drive MCP 서버");
  EXPECT_EQ(drive_->list_tools(), drive_tools());
}

TEST_F(DriveServer, SearchSendsTheQueryEncodedAndListsBlocks) {
  bench_.google.add_file("f1", {{"id", "f1"}, {"name", "보고서"}, {"mimeType", "text/plain"}, {"modifiedTime", "2026-03-01"},
                                {"size", "12"}, {"webViewLink", "https://drive/f1"}});
  // A file with no members shows the defaults: blank fields, a placeholder name, N/A for the size
  // and no link line.
  bench_.google.add_file("f2", json::object());
  EXPECT_EQ(call("drive_search", R"({"query":"name contains 'a b'"})").text,
            "검색 결과 (2건):\n\nID: f1\n이름: 보고서\nMIME: text/plain\n수정일: 2026-03-01\n크기: 12\n링크: https://drive/f1"
            "\n\n---\n\nID: \n이름: (이름 없음)\nMIME: \n수정일: \n크기: N/A");
  // The query value is percent-encoded, while the commas and parentheses of the fixed field list
  // go out as they are.
  EXPECT_EQ(targets().back(), std::string(kFiles) +
                                  "?q=name%20contains%20%27a%20b%27&pageSize=10"
                                  "&fields=files(id,name,mimeType,modifiedTime,size,webViewLink)");
  // Any non-negative integer is passed on uncapped; a negative, fractional or string count falls
  // back to 10.
  const std::pair<const char*, const char*> counts[] = {
      {R"({"query":"q","maxResults":0})", "pageSize=0"},    {R"({"query":"q","maxResults":5000})", "pageSize=5000"},
      {R"({"query":"q","maxResults":-1})", "pageSize=10"},  {R"({"query":"q","maxResults":2.5})", "pageSize=10"},
      {R"({"query":"q","maxResults":"5"})", "pageSize=10"},
  };
  for (const auto& [args, page] : counts) {
    call("drive_search", args);
    // The trailing ampersand closes the number, so pageSize=10 cannot match the start of
    // pageSize=100.
    EXPECT_NE(targets().back().find(std::string("?q=q&") + page + "&"), std::string::npos) << targets().back();
  }
  // An empty, missing or wrongly typed file list gives the "nothing found" text in both tools.
  for (const char* answer : {R"({"files":[]})", "{}", R"({"files":"x"})"}) {
    bench_.google.script(kFiles, Reply::json(200, answer));
    EXPECT_EQ(call("drive_search", R"({"query":"q"})").text, "검색 결과가 없습니다.");
    EXPECT_EQ(call("drive_list", "{}").text, "폴더(root)에 파일이 없습니다.");
  }
}

TEST_F(DriveServer, ListEscapesTheFolderIdInsideItsLiteral) {
  bench_.google.add_file("d1", {{"id", "d1"}, {"name", "폴더"}, {"mimeType", "application/vnd.google-apps.folder"}});
  // The type differs from the folder type by one trailing letter, so a prefix match would wrongly
  // label this file as a folder.
  bench_.google.add_file("f1", {{"id", "f1"}, {"name", "a.txt"}, {"mimeType", "application/vnd.google-apps.folderx"},
                                {"modifiedTime", "t"}, {"size", "3"}});
  // The argument decodes to a'b\c. Inside the quoted literal of the query the quote becomes \' and
  // the backslash becomes \\, seen below as %5C%27 and %5C%5C; otherwise the quote would end the
  // literal early. The heading shows the id unescaped.
  EXPECT_EQ(call("drive_list", R"({"folderId":"a'b\\c"})").text,
            "폴더(a'b\\c) 내 파일 목록 (2건):\n\n[폴더] 폴더\n  ID: d1 | MIME: application/vnd.google-apps.folder | 수정일:  | 크기: N/A\n"
            "[파일] a.txt\n  ID: f1 | MIME: application/vnd.google-apps.folderx | 수정일: t | 크기: 3");
  EXPECT_EQ(targets().back(), std::string(kFiles) +
                                  "?q=%27a%5C%27b%5C%5Cc%27%20in%20parents&pageSize=20"
                                  "&fields=files(id,name,mimeType,modifiedTime,size)");
  // Without a folder id the listing uses root. The default page size here is 20, not the 10 of the
  // search.
  call("drive_list", R"({"maxResults":3})");
  EXPECT_EQ(targets().back(), std::string(kFiles) + "?q=%27root%27%20in%20parents&pageSize=3"
                                                    "&fields=files(id,name,mimeType,modifiedTime,size)");
}

TEST_F(DriveServer, ReadsGoogleDocumentsByExport) {
  bench_.google.add_file("s/1", {{"name", "표"}, {"mimeType", "application/vnd.google-apps.spreadsheet"}});
  bench_.google.add_export("s/1", "text/csv", "a,b\n1,2\n");
  EXPECT_EQ(call("drive_read", R"({"fileId":"s/1"})").text,
            "파일: 표\nMIME: application/vnd.google-apps.spreadsheet\nExport 형식: text/csv\n\na,b\n1,2\n");
  // The whole list is compared, so this also proves the order, metadata before export, and that no
  // plain download follows. The export type depends on the document type: CSV for a spreadsheet,
  // plain text for a presentation.
  EXPECT_EQ(targets(), (std::vector<std::string>{std::string(kFiles) + "/s%2F1?fields=mimeType,name,size",
                                                 std::string(kFiles) + "/s%2F1/export?mimeType=text%2Fcsv"}));
  bench_.google.add_file("p", {{"name", "발표"}, {"mimeType", "application/vnd.google-apps.presentation"}});
  bench_.google.add_export("p", "text/plain", "슬라이드");
  EXPECT_EQ(call("drive_read", R"({"fileId":"p"})").text,
            "파일: 발표\nMIME: application/vnd.google-apps.presentation\nExport 형식: text/plain\n\n슬라이드");
  EXPECT_TRUE(targets().back().ends_with("/export?mimeType=text%2Fplain"));
}

TEST_F(DriveServer, ReadsTextFilesAndCutsThemOnACharacterBoundary) {
  // The expected totals fix this limit at 1048576 bytes, as one byte more is reported as 1048577.
  const std::size_t limit = DriveHandler::kContentLimit;
  struct Case {
    const char* what;
    std::string content;
    std::string shown;
  };
  // The Korean character takes three bytes in UTF-8. After limit - 1 letters only one of them
  // fits, so the whole character is dropped and limit - 1 bytes are shown, while the total is
  // limit + 2, or 1048578. Content of exactly the limit gets no notice.
  const Case cases[] = {
      {"exactly the limit", std::string(limit, 'a'), std::string(limit, 'a')},
      {"one byte over", std::string(limit + 1, 'b'),
       std::string(limit, 'b') + "\n\n... (전체 1048577바이트 중 앞부분만 표시)"},
      {"a Korean character across the limit", std::string(limit - 1, 'c') + "가",
       std::string(limit - 1, 'c') + "\n\n... (전체 1048578바이트 중 앞부분만 표시)"},
  };
  for (const auto& c : cases) {
    // The metadata claims 5000000 bytes whatever the content holds. The heading repeats that
    // claim, but the cut and its notice go by the bytes received, and a text file is downloaded
    // even when its stated size is over the limit.
    bench_.google.add_file("t", {{"name", "t.txt"}, {"mimeType", "text/plain"}, {"size", "5000000"}}, c.content);
    auto out = call("drive_read", R"({"fileId":"t"})");
    EXPECT_EQ(out.text, "파일: t.txt\nMIME: text/plain\n크기: 5000000바이트\n\n" + c.shown) << c.what;
  }
  EXPECT_EQ(targets().back(), std::string(kFiles) + "/t?alt=media");

  // The charset of the reply decides the decoding, so the four EUC-KR bytes come out as UTF-8
  // text. With no size in the metadata the heading says 0.
  bench_.google.add_file("k", {{"name", "k.txt"}, {"mimeType", "text/plain"}}, "\xbe\xc8\xb3\xe7", "text/plain; charset=euc-kr");
  EXPECT_EQ(call("drive_read", R"({"fileId":"k"})").text, "파일: k.txt\nMIME: text/plain\n크기: 0바이트\n\n안녕");
}

TEST_F(DriveServer, AHugeTextFileIsReadWithFlatMemory) {
  const std::size_t length = 200u * 1024 * 1024;
  // The fake gets a 16-byte pattern and a length instead of the content, so the test does not have
  // to build a 200 MiB string that would blur the measurement.
  bench_.google.add_generated_file("big", {{"name", "big.log"}, {"mimeType", "text/plain"}, {"size", std::to_string(length)}},
                                   "0123456789abcde\n", length, "text/plain");
  // Resets the peak so the figure below is this call's.
  std::ofstream("/proc/self/clear_refs") << "5";
  // Taken after the reset and right before the call, so the difference to the peak is the growth
  // during the read.
  const long before = rss_kb();
  auto out = call("drive_read", R"({"fileId":"big"})");
  // Read before the assertions, so that the strings they build do not count towards the peak.
  const long peak = peak_rss_kb();
  ASSERT_FALSE(out.failed) << out.text;
  EXPECT_TRUE(out.text.ends_with("\n\n... (전체 209715200바이트 중 앞부분만 표시)"));
  // The content is plain ASCII, so the cut falls exactly on the limit and the length is heading
  // plus limit plus notice.
  EXPECT_EQ(out.text.size(), std::string("파일: big.log\nMIME: text/plain\n크기: 209715200바이트\n\n").size() +
                                 DriveHandler::kContentLimit +
                                 std::string("\n\n... (전체 209715200바이트 중 앞부분만 표시)").size());
  RecordProperty("peak_rss_growth_kb", std::to_string(peak - before));
  std::printf("drive_read of %zu bytes: peak RSS %ld kB over %ld kB before\n", length, peak - before, before);
  // The bound of 64 MiB is under a third of the 200 MiB body, so holding the whole body in memory
  // would fail here.
  EXPECT_LT(peak - before, 64 * 1024) << "peak " << peak << " kB, before " << before << " kB";
}

TEST_F(DriveServer, NonTextFilesAreDescribedNotDownloaded) {
  // The stated size only picks the wording: 2000000 bytes gets the text that also mentions 1MB,
  // 500000 the shorter one. A drawing is a Google type too, but it is described rather than
  // exported. The size "+42" reads as 42.
  const std::pair<json, const char*> cases[] = {
      {{{"name", "a.pdf"}, {"mimeType", "application/pdf"}, {"size", "2000000"}},
       "파일: a.pdf\nMIME: application/pdf\n크기: 2000000바이트\n\n바이너리 파일이거나 크기가 1MB를 초과하여 내용을 표시하지 않습니다."},
      {{{"name", "b.pdf"}, {"mimeType", "application/pdf"}, {"size", "500000"}},
       "파일: b.pdf\nMIME: application/pdf\n크기: 500000바이트\n\n바이너리 파일이므로 내용을 표시하지 않습니다."},
      {{{"name", "그림"}, {"mimeType", "application/vnd.google-apps.drawing"}},
       "파일: 그림\nMIME: application/vnd.google-apps.drawing\n크기: 0바이트\n\n바이너리 파일이므로 내용을 표시하지 않습니다."},
      {{{"mimeType", "image/png"}, {"size", "+42"}}, "파일: (이름 없음)\nMIME: image/png\n크기: 42바이트\n\n바이너리 파일이므로 내용을 표시하지 않습니다."},
  };
  for (const auto& [meta, text] : cases) {
    bench_.google.add_file("b", meta, "binary");
    EXPECT_EQ(call("drive_read", R"({"fileId":"b"})").text, text);
    // The metadata request being the last one shows that the content was never fetched.
    EXPECT_TRUE(targets().back().ends_with("?fields=mimeType,name,size")) << targets().back();
  }
}

TEST_F(DriveServer, UploadsTwoPartsAsTheFakeParsedThem) {
  quorvel::test::LogCapture cap({"quorvel_core::mcp::builtin::drive"});
  // The content holds a line break followed by two dashes, which looks like the start of a
  // multipart delimiter. It must arrive unchanged as part of the file's body.
  EXPECT_EQ(call("drive_upload", R"({"name":"a.txt","content":"안녕\r\n--x"})").text,
            "파일 업로드 완료\nID: up-1\n이름: a.txt\n링크: https://drive.google.com/file/d/up-1/view");
  auto req = bench_.requests_under("/upload").back();
  EXPECT_EQ(req.target, "/upload/drive/v3/files?uploadType=multipart&fields=id,name,mimeType,size,webViewLink");
  EXPECT_TRUE(req.header("Content-Type")->starts_with("multipart/form-data; boundary="));
  auto parts = bench_.google.uploads().back();
  // A fatal check, because the lines below index both parts. The metadata part comes first, with
  // text/plain as the default type and no parents key when no folder was given.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].headers["content-disposition"], "form-data; name=\"metadata\"");
  EXPECT_EQ(parts[0].headers["content-type"], "application/json; charset=UTF-8");
  EXPECT_EQ(parts[0].body, R"({"mimeType":"text/plain","name":"a.txt"})");
  EXPECT_EQ(parts[1].headers["content-disposition"], "form-data; name=\"file\"");
  EXPECT_EQ(parts[1].headers["content-type"], "text/plain");
  EXPECT_EQ(parts[1].body, "안녕\r\n--x");
  EXPECT_TRUE(cap.contains("INFO quorvel_core::mcp::builtin::drive: Drive 파일 업로드 완료 file_id=up-1 name=a.txt"));

  // A given folder id is sent as the only parent even when empty, and the given type appears both
  // in the metadata and as the header of the file part.
  call("drive_upload", R"({"name":"b.md","content":"# t","mimeType":"text/markdown","folderId":""})");
  parts = bench_.google.uploads().back();
  EXPECT_EQ(parts.at(0).body, R"({"mimeType":"text/markdown","name":"b.md","parents":[""]})");
  EXPECT_EQ(parts.at(1).headers["content-type"], "text/markdown");

  // The name in the answer is the requested one, although the reply carries another. A missing id
  // reads "unknown" and a missing link drops its line.
  bench_.google.script("/upload/drive/v3/files", Reply::json(200, R"({"name":"다른 이름"})"));
  EXPECT_EQ(call("drive_upload", R"({"name":"c.txt","content":""})").text, "파일 업로드 완료\nID: unknown\n이름: c.txt");
}

TEST_F(DriveServer, AnInvalidMediaTypeSendsNothing) {
  for (const char* type : {"text plain", "text/plain\r\nX-Evil: 1", "텍스트/plain"}) {
    // Building the arguments with the JSON library escapes the line break, so the tool receives it
    // as part of the string value.
    auto out = call("drive_upload", json{{"name", "a"}, {"content", "b"}, {"mimeType", type}}.dump());
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.text, "API 호출 실패: builder error") << type;
  }
  // The type is checked before anything is sent, so neither a request nor a parsed upload may be
  // on record.
  EXPECT_TRUE(bench_.requests_under("/upload").empty());
  EXPECT_TRUE(bench_.google.uploads().empty());
}

TEST_F(DriveServer, ShowsAFilesMetadata) {
  // Owners without an email address are left out. One without a display name keeps the space
  // before its address, hence the two blanks after the comma.
  bench_.google.add_file("a/b", {{"name", "계획"}, {"mimeType", "text/plain"}, {"modifiedTime", "2026-01-02"},
                                 {"shared", true},
                                 {"owners", {{{"displayName", "김"}, {"emailAddress", "kim@example.com"}},
                                             {{"displayName", "익명"}},
                                             {{"emailAddress", "lee@example.com"}}}},
                                 {"webViewLink", "https://drive/a"}});
  EXPECT_EQ(call("drive_get_info", R"({"fileId":"a/b"})").text,
            "ID: a/b\n이름: 계획\nMIME: text/plain\n수정일: 2026-01-02\n크기: N/A\n공유 여부: true\n"
            "소유자: 김 <kim@example.com>,  <lee@example.com>\n링크: https://drive/a");
  EXPECT_EQ(targets().back(),
            std::string(kFiles) + "/a%2Fb?fields=id,name,mimeType,modifiedTime,size,webViewLink,owners,shared");
  // The string "true" is not the boolean, so the file reads as not shared. Its one owner has no
  // address, which removes the owner line altogether.
  bench_.google.add_file("x", {{"shared", "true"}, {"owners", {{{"displayName", "없음"}}}}});
  EXPECT_EQ(call("drive_get_info", R"({"fileId":"x"})").text,
            "ID: x\n이름: (이름 없음)\nMIME: \n수정일: \n크기: N/A\n공유 여부: false");
}

TEST_F(DriveServer, RefusesBeforeTheTokenAndSendsNothing) {
  // With the token gone, argument and tool name errors can appear only if they are checked first;
  // the final entry is valid and stops at the token lookup.
  bench_.disconnect();
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"drive_search", R"({"query":5})"}, "잘못된 인자: query가 필요합니다"},
      {{"drive_read", "{}"}, "잘못된 인자: fileId가 필요합니다"},
      {{"drive_get_info", R"({"fileId":null})"}, "잘못된 인자: fileId가 필요합니다"},
      {{"drive_upload", "{}"}, "잘못된 인자: name이 필요합니다"},
      {{"drive_upload", R"({"name":"a"})"}, "잘못된 인자: content가 필요합니다"},
      {{"Drive_search", "{}"}, "알 수 없는 도구: Drive_search"},
      {{"drive_list", "{}"}, "인증 필요: 저장소 오류: google 토큰이 없습니다. 먼저 연결하세요."},
  };
  for (const auto& [c, text] : cases) EXPECT_EQ(call(c.first, c.second).text, text) << c.first;
  EXPECT_TRUE(targets().empty());
}

TEST_F(DriveServer, AFailedExportFailsTheRead) {
  // No export is registered for this document, so the fake answers the export request with 400.
  bench_.google.add_file("g", {{"name", "g"}, {"mimeType", "application/vnd.google-apps.document"}});
  EXPECT_EQ(call("drive_read", R"({"fileId":"g"})").text,
            R"(API 호출 실패: HTTP 400 Bad Request: {"error":{"code":400,"message":"export type"}})");
  // Both the metadata and the export request were made. The failed export becomes the result of
  // the call; the metadata alone is not returned as a partial success.
  EXPECT_EQ(targets().size(), 2u);
}

TEST_F(DriveServer, AStalledCallHoldsUpNoOtherServerAndIsGivenUp) {
  auto o = bench_.options();
  // A short low-speed window lets the silent transfer be given up quickly instead of after the
  // normal limit.
  o.http.low_speed = quorvel::core::util::http::ClientOptions::LowSpeed{1, std::chrono::seconds(1)};
  auto drive = bench_.handler<DriveHandler>(o);
  auto gmail = bench_.handler<GmailHandler>(o);
  bench_.google.set_labels(json::array());
  bench_.google.script(kFiles, Reply::never_answer());
  // The future comes from std::async, so its destructor waits for the thread. If a fatal check
  // returns early, the objects captured by reference are still alive until the call has ended.
  auto stalled = std::async(std::launch::async, [&] { return bench_.call(drive, "drive_search", R"({"query":"q"})"); });
  // The Drive request must have arrived before the Gmail call starts; otherwise Gmail could finish
  // first and the test would show nothing about waiting.
  ASSERT_TRUE(bench_.google.server.wait_for_requests(1, std::chrono::seconds(20)));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(bench_.call(gmail, "gmail_list_labels", "{}").text, "라벨 목록 (0개):\n\n");
  // A wait of zero only asks for the state: the Drive call must still be pending once Gmail has
  // answered, so the two really overlapped.
  EXPECT_EQ(stalled.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the other call ended first: " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // The stalled call must end by itself, through the low-speed limit. The 30 seconds only keep a
  // broken build from hanging.
  ASSERT_EQ(stalled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto out = stalled.get();
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.text, "API 호출 실패: error sending request for url (" + bench_.google.base_url() + kFiles +
                          "?q=q&pageSize=10&fields=files(id,name,mimeType,modifiedTime,size,webViewLink))");
}

TEST(DriveTokens, AStalledTokenEndpointEndsTheCallAndHoldsNoDisconnect) {
  using namespace std::chrono_literals;
  // Static, so the lambdas below can use it without a capture. The saved token carries this same
  // value as its expiry, which makes it due at once.
  static constexpr std::uint64_t kNow = 1'700'000'000;
  static constexpr auto kStall = std::chrono::seconds(3);
  quorvel::test::GoogleApiBench bench([](quorvel::core::oauth::GoogleOptions& o) {
    o.stall_limit = kStall;
    o.connect_limit = 2s;
    o.now = [] { return kNow; };
  });
  // Due for a refresh, and the token endpoint accepts the request and never answers.
  quorvel::core::oauth::OAuthTokens due{"ya29.old", "1//r", kNow, "user@example.com", {}};
  // Saved straight into the store before the search starts, so the first thing the call has to do
  // is refresh.
  ASSERT_TRUE(bench.manager()->store().save("google", due).has_value());
  bench.google.accept_refresh_token("1//r");
  bench.google.script("/token", Reply::never_answer());
  auto drive = bench.handler<DriveHandler>();

  const auto t0 = std::chrono::steady_clock::now();
  auto search = std::async(std::launch::async, [&] { return bench.call(drive, "drive_search", R"({"query":"x"})"); });
  // Wait until the refresh has reached the endpoint, or the disconnect could run before there is
  // anything to be stuck behind.
  ASSERT_TRUE(bench.google.server.wait_for_requests(1, 10s));
  // The refresh is stuck at the endpoint; a disconnect does not wait for it.
  const auto t1 = std::chrono::steady_clock::now();
  auto disconnected = bench.runner().run(bench.manager()->disconnect("google"), 20s);
  const auto disconnect_took = std::chrono::steady_clock::now() - t1;
  ASSERT_TRUE(disconnected.has_value()) << disconnected.error().display();
  // Half the stall limit is 1.5 seconds. A disconnect that waited for the refresh would take about
  // the full 3 seconds or more.
  EXPECT_LT(disconnect_took, kStall / 2);
  EXPECT_EQ(bench.google.requests_to("/revoke").size(), 2u);

  // The wait is bounded at 23 seconds, well beyond the upper limit checked below, so a slow answer
  // fails on its measured time and only a real hang fails here.
  ASSERT_EQ(search.wait_for(kStall + 20s), std::future_status::ready);
  const auto answered_after = std::chrono::steady_clock::now() - t0;
  auto out = search.get();
  EXPECT_TRUE(out.failed);
  // Searched for instead of compared, because the message may be wrapped in further text. The
  // address shows that the token request failed, not the Drive request.
  EXPECT_NE(out.text.find("HTTP 요청 실패: error sending request for url (" + bench.google.base_url() + "/token)"),
            std::string::npos)
      << out.text;
  // libcurl measures the speed over its last five seconds, the request's own bytes
  // included, so the stall is noticed up to that much after the limit.
  EXPECT_GE(answered_after, kStall);
  // The window is therefore 3 to 12 seconds: the limit, up to five seconds of measuring, and some
  // slack for a busy machine.
  EXPECT_LT(answered_after, kStall + 9s);
  // Nothing came back after the disconnect.
  EXPECT_FALSE(std::filesystem::exists(bench.manager()->store().path_of("google")));
  // Without a usable token the search must stop before calling Drive.
  EXPECT_TRUE(bench.requests_under(kFiles).empty());
}
