// Strict parsing of text into dynamic values.
#include <gtest/gtest.h>

#include <string>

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
