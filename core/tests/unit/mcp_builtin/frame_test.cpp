// The shared parts of the built-in servers: initialize answers, argument readers,
// result and error shapes.
#include "mcp/builtin/frame.hpp"

#include "util/json_reader.hpp"
#include "util/json_record.hpp"

#include <gtest/gtest.h>

using namespace quorvel::core::mcp;
using namespace quorvel::core::mcp::builtin;

namespace {

// Values keep the JSON type the parser gave them, so 5, 5.0 and "5" reach the readers as different
// things. The text must be a JSON object, because v is dereferenced whether or not the EXPECT
// held.
ToolArguments frame_args(std::string_view json_text) {
  auto v = quorvel::core::util::json::parse(json_text);
  EXPECT_TRUE(v) << json_text;
  ToolArguments out;
  for (auto& [k, val] : v->items()) out.emplace(k, val);
  return out;
}

}  // namespace

TEST(BuiltinFrame, ServerInfoIsWrittenInFieldOrderWithToolsCapabilityAlone) {
  // Only the name and instructions are passed in; the protocol version, capabilities and server
  // version come from server_info itself.
  auto r = server_info(info::github_name, info::github_instructions);
  // Field order of the record, not sorted; the dash is U+2014 with a space each side.
  EXPECT_EQ(quorvel::core::util::json::write(r),
            "{\"protocolVersion\":\"2025-03-26\",\"capabilities\":{\"tools\":{\"listChanged\":false}},"
            "\"serverInfo\":{\"name\":\"GitHub (내장)\",\"version\":\"0.2.13\"},"
            "\"instructions\":\"Quorvel 내장 GitHub MCP 서버 \xE2\x80\x94 Personal Access Token 기반 인증\"}");
  struct Case {
    std::string_view instructions;
    bool has_em_dash;
  };
  for (auto c : {Case{info::github_instructions, true}, Case{info::jira_instructions, true},
                 Case{info::notion_instructions, true}, Case{info::slack_instructions, true},
                 Case{info::fetch_instructions, false}, Case{info::system_instructions, false}}) {
    EXPECT_EQ(c.instructions.find(" \xE2\x80\x94 ") != std::string_view::npos, c.has_em_dash) << c.instructions;
    // Catches a plain hyphen typed in place of the dash, in the two texts without a dash as well.
    EXPECT_EQ(c.instructions.find(" - "), std::string_view::npos) << c.instructions;
  }
}

TEST(BuiltinFrame, TextAndCountArgumentsCountOnlyWithTheirJsonType) {
  // "big" is the largest unsigned 64-bit value and "too_big" is one more, which must give no count
  // instead of wrapping to 0 or being clamped.
  auto args = frame_args(R"({"s":"x","empty":"","num":5,"neg":-1,"frac":2.5,"whole_float":5.0,"exp":1e2,
      "big":18446744073709551615,"too_big":18446744073709551616,"zero":0,"nul":null,"b":true,
      "arr":["x"],"obj":{"a":1},"numstr":"5"})");
  struct Case {
    std::string_view name;
    std::optional<std::string> text;
    std::optional<std::uint64_t> count;
  };
  // An empty string is a present text and differs from "absent". Whole values written as 5.0 or
  // 1e2 are no counts, true is not 1, and the string "5" is text that is never converted.
  const Case cases[] = {
      {"s", "x", std::nullopt},
      {"empty", "", std::nullopt},
      {"num", std::nullopt, 5},
      {"neg", std::nullopt, std::nullopt},
      {"frac", std::nullopt, std::nullopt},
      {"whole_float", std::nullopt, std::nullopt},
      {"exp", std::nullopt, std::nullopt},
      {"big", std::nullopt, 18446744073709551615ull},
      {"too_big", std::nullopt, std::nullopt},
      {"zero", std::nullopt, 0},
      {"nul", std::nullopt, std::nullopt},
      {"b", std::nullopt, std::nullopt},
      {"arr", std::nullopt, std::nullopt},
      {"obj", std::nullopt, std::nullopt},
      {"numstr", "5", std::nullopt},
      {"absent", std::nullopt, std::nullopt},
  };
  // Both readers see each value, which also shows that no value is accepted as text and count at
  // once.
  for (const auto& c : cases) {
    EXPECT_EQ(read_text(args, c.name), c.text) << c.name;
    EXPECT_EQ(read_count(args, c.name), c.count) << c.name;
  }
  // Values built in code rather than parsed: a signed non-negative integer is a count.
  ToolArguments built{{"i", Json(std::int64_t{7})}, {"n", Json(std::int64_t{-7})}, {"d", Json(7.0)}};
  EXPECT_EQ(read_count(built, "i"), 7u);
  // A plain cast would turn -7 into 18446744073709551609; the sign has to be checked first.
  EXPECT_EQ(read_count(built, "n"), std::nullopt);
  EXPECT_EQ(read_count(built, "d"), std::nullopt);
}

TEST(BuiltinFrame, ErrorsAndResultsHaveTheirShapes) {
  // The caller supplies the Korean particle, which is joined to the name as given: "가" after
  // query, "이" after title.
  EXPECT_EQ(missing_argument("query", "가").error().display(), "잘못된 인자: query가 필요합니다");
  EXPECT_EQ(missing_argument("title", "이").error().display(), "잘못된 인자: title이 필요합니다");
  EXPECT_EQ(missing_argument("query", "가").error().kind, BuiltinHandlerError::Kind::InvalidArgs);
  EXPECT_EQ(unknown_tool("Github_list_prs").error().display(), "알 수 없는 도구: Github_list_prs");
  EXPECT_EQ(quorvel::core::util::json::write(text_result("done", true)),
            R"({"content":[{"type":"text","text":"done"}],"isError":true})");
  // The hints are positional: read-only, destructive, idempotent, open-world. The schema is built
  // with "type" first but is written with "properties" first, since its keys are sorted.
  auto def = tool_definition("system_time", "설명", Json{{"type", "object"}, {"properties", Json::object()}}, "제목",
                             Hints{true, false, true, false});
  EXPECT_EQ(quorvel::core::util::json::write(def),
            R"({"name":"system_time","description":"설명","inputSchema":{"properties":{},"type":"object"},)"
            R"("annotations":{"title":"제목","readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,)"
            R"("openWorldHint":false}})");
}

