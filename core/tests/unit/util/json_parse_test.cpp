// Strict parsing of text into dynamic values.
#include <gtest/gtest.h>

#include <array>

#include <optional>
#include <string>
#include <vector>

#include "util/json_reader.hpp"
#include "util/json_record.hpp"

namespace json = quorvel::core::util::json;

namespace {

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested_objects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

TEST(JsonParse, NestingOf127IsAcceptedAnd128Refused) {
  EXPECT_TRUE(json::parse(nested_arrays(127)));
  EXPECT_TRUE(json::parse(nested_objects(127)));
  for (const std::string& text : {nested_arrays(128), nested_objects(128), nested_arrays(20000)}) {
    auto r = json::parse(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "recursion limit exceeded");
  }
  // Mixed nesting counts arrays and objects alike.
  std::string mixed;
  for (int i = 0; i < 64; ++i) mixed += "[{\"k\":";
  mixed += "0";
  for (int i = 0; i < 64; ++i) mixed += "}]";
  EXPECT_EQ(json::parse(mixed).error(), "recursion limit exceeded");
}

TEST(JsonParse, OnlyWhitespaceMayFollowTheValue) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {" \t\r\n{\"a\":1} \t\r\n", true},
      {"{\"a\":1}\r\n", true},
      {"7 ", true},
      {"{\"a\":1}x", false},
      {"{\"a\":1} {}", false},
      {"[1]]", false},
      {"1 2", false},
      {"\"s\"\"t\"", false},
      {"{} \f", false},
      {"null,", false},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    EXPECT_EQ(bool(r), c.ok) << c.text;
    if (!c.ok && !r) {
      EXPECT_EQ(r.error(), "trailing characters") << c.text;
    }
  }
}

TEST(JsonParse, SyntaxErrorsAndEarlyEndReturnTheParserMessage) {
  for (const char* text : {"", "{", "{\"a\":", "[1,", "\"abc", "tru", "{\"a\" 1}", "[1,]", "{'a':1}",
                           "\"\\ud800\"", "1e400", "\"a\x01\"", "\"\xff\""}) {
    auto r = json::parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
    EXPECT_NE(r.error(), "trailing characters") << text;
  }
  EXPECT_NE(json::parse("{\"a\":").error().find("unexpected end of input"), std::string::npos);
  // The input near the error is not quoted back: it may be a secret.
  for (const char* text : {"{\"token\":\"s3cr3t\x01\"}", "{\"token\":s3cr3t}", "[\"s3cr3t\\q\"]"}) {
    auto r = json::parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().find("s3cr3t"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("line 1"), std::string::npos) << r.error();
  }
}

TEST(JsonParse, NumbersKeepTheirKind) {
  auto v = json::parse(R"([-9223372036854775808, 9223372036854775807, 18446744073709551615,
                           18446744073709551616, 1.0, 1e3, -0, 0])");
  ASSERT_TRUE(v);
  const auto& a = *v;
  EXPECT_TRUE(a[0].is_number_integer() && !a[0].is_number_unsigned());
  EXPECT_EQ(a[0].get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(a[1].get<std::uint64_t>(), 9223372036854775807ULL);
  EXPECT_TRUE(a[2].is_number_unsigned());
  EXPECT_EQ(a[2].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_TRUE(a[6].is_number_integer());
  EXPECT_TRUE(a[7].is_number_integer());
}

TEST(JsonParse, RepeatedKeyKeepsTheLastValueAndIsNoted) {
  auto doc = json::parse_document(R"({"a":{"x":1},"b":2,"a":{"y":3},"b":4})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->root, json::Json::parse(R"({"a":{"y":3},"b":4})"));
  EXPECT_FALSE(doc->duplicates.empty());
  const auto* obj = doc->root.get_ptr<const json::Json::object_t*>();
  auto* k = doc->duplicates.find(obj, [](std::string_view key) { return key == "b"; });
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(*k, "b");
  EXPECT_EQ(doc->duplicates.find(obj, [](std::string_view key) { return key == "z"; }), nullptr);
  EXPECT_TRUE(json::parse_document(R"({"a":1,"b":{"a":2}})")->duplicates.empty());
}

}  // namespace

namespace {

struct Streamed {
  quorvel::core::util::Expected<json::Json> rest = json::Json();
  std::vector<std::string> elements;  // their dumps, as handed over
  int arrays = 0;
};

Streamed stream(std::string_view text, std::vector<std::string_view> path, std::size_t keep = 1000) {
  Streamed s;
  s.rest = json::parse_streaming(
      text, path, [&s] { ++s.arrays, s.elements.clear(); },
      [&s, keep](json::Json&& v) {
        s.elements.push_back(json::dump(v));
        return s.elements.size() < keep;
      });
  return s;
}

}  // namespace

// The array on the path arrives element by element and the rest as parse() builds it,
// with an empty array in its place; elements and rest together are the whole value.
TEST(JsonParse, StreamingHandsOverTheArrayOnThePathAndBuildsTheRest) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string_view> path;
    std::string rest;  // dump
    std::vector<std::string> elements;
    int arrays;
  } cases[] = {
      {"nested path", R"({"id":1,"result":{"content":[{"type":"text","text":"a"},2,[3],"x"],"isError":true}})",
       {"result", "content"}, R"({"id":1,"result":{"content":[],"isError":true}})",
       {R"({"text":"a","type":"text"})", "2", "[3]", R"("x")"}, 1},
      {"root path", R"({"tools":[{"name":"a"},{"name":"b"}],"nextCursor":"c"})", {"tools"},
       R"({"nextCursor":"c","tools":[]})", {R"({"name":"a"})", R"({"name":"b"})"}, 1},
      {"same key elsewhere is built", R"({"x":{"tools":[1]},"tools":[2]})", {"tools"}, R"({"tools":[],"x":{"tools":[1]}})",
       {"2"}, 1},
      {"a key given twice: the last array counts", R"({"tools":[1,2],"tools":[3]})", {"tools"}, R"({"tools":[]})",
       {"3"}, 2},
      {"not an array on the path end: built", R"({"result":{"content":"text"}})", {"result", "content"},
       R"({"result":{"content":"text"}})", {}, 0},
      {"an array where an object is wanted: kept empty", R"({"result":[1,2,3]})", {"result", "content"},
       R"({"result":[]})", {}, 0},
      {"a root array: kept empty", R"([{"tools":[1]}])", {"tools"}, "[]", {}, 0},
      {"a scalar root", "7", {"tools"}, "7", {}, 0},
      {"no such member", R"({"a":[1]})", {"tools"}, R"({"a":[1]})", {}, 0},
  };
  for (const auto& c : cases) {
    auto s = stream(c.text, c.path);
    ASSERT_TRUE(s.rest) << c.name << ": " << s.rest.error();
    EXPECT_EQ(json::dump(*s.rest), c.rest) << c.name;
    EXPECT_EQ(s.elements, c.elements) << c.name;
    EXPECT_EQ(s.arrays, c.arrays) << c.name;
  }
  // Dropping the rest: the remaining elements are parsed but not handed over.
  auto dropped = stream(R"({"tools":[1,2,3],"n":4})", {"tools"}, 1);
  EXPECT_EQ(dropped.elements, std::vector<std::string>{"1"});
  EXPECT_EQ(json::dump(*dropped.rest), R"({"n":4,"tools":[]})");
}

// The limits and errors are parse()'s, counted over the whole text, elements included.
TEST(JsonParse, StreamingKeepsTheParserLimitsAndTexts) {
  const std::string deep = R"({"tools":[)" + nested_arrays(125) + "]}";   // 127 levels in all
  const std::string deeper = R"({"tools":[)" + nested_arrays(126) + "]}";  // 128
  EXPECT_TRUE(stream(deep, {"tools"}).rest);
  auto r = stream(deeper, {"tools"});
  ASSERT_FALSE(r.rest);
  EXPECT_EQ(r.rest.error(), "recursion limit exceeded");
  for (const std::string& text : {std::string(R"({"tools":[1,2})"), std::string(R"({"tools":[1]} x)"),
                                  std::string(R"({"tools":[1,]})")}) {
    auto s = stream(text, {"tools"});
    auto p = json::parse(text);
    ASSERT_FALSE(s.rest) << text;
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(s.rest.error(), p.error()) << text;
  }
}

// The member's own text, found without parsing the values; none where the text is not a
// whole object or lacks the member.
TEST(JsonParse, MemberTextFindsATopLevelMember) {
  struct Case {
    std::string text;
    const char* key;
    std::optional<std::string> found;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{"id":8}})", "id", "7"},
      {R"( { "result" : [1,{"a":"}"}] , "id" : "x\"y" } )", "id", R"("x\"y")"},
      {R"({"result":{"method":"m"}})", "method", std::nullopt},
      {R"({"id":1,"id":2})", "id", "2"},
      {R"({"\u0069d":3})", "id", "3"},
      {R"({"id":{"a":[1,2]}})", "id", R"({"a":[1,2]})"},
      {R"({"id":1)", "id", std::nullopt},
      {R"([{"id":1}])", "id", std::nullopt},
      {R"({})", "id", std::nullopt},
      {R"({"a":"unterminated})", "a", std::nullopt},
      {R"({"a":"x\\","id":4})", "id", "4"},
      {R"({"a":"\"}\\\"","id":5})", "id", "5"},
      {R"({"a":"x\","id":6})", "id", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = json::member_text(c.text, c.key);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.found) << c.text;
  }
}

// Several members in one walk, as each alone would find them; nothing from a text whose
// structure breaks off, even past a member that matched.
TEST(JsonParse, MemberTextsFindSeveralMembersInOneWalk) {
  static constexpr std::array<std::string_view, 2> keys = {"method", "id"};
  std::array<std::optional<std::string_view>, 2> found;
  ASSERT_TRUE(json::member_texts(R"({"id":"7","result":{"method":1},"method":"m"})", keys, found));
  EXPECT_EQ(found[0], std::optional<std::string_view>(R"("m")"));
  EXPECT_EQ(found[1], std::optional<std::string_view>(R"("7")"));
  ASSERT_TRUE(json::member_texts(R"({"jsonrpc":"2.0","id":3,"result":{}})", keys, found));
  EXPECT_FALSE(found[0]);
  EXPECT_EQ(found[1], std::optional<std::string_view>("3"));
  EXPECT_FALSE(json::member_texts(R"({"id":3,"method":"m")", keys, found));
  EXPECT_FALSE(found[0]);
  EXPECT_FALSE(found[1]);
}
