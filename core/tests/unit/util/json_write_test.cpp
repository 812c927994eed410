// Text and dynamic-value writing: escaping, layouts, lossy decoding.
#include <gtest/gtest.h>

#include <string>

#include "util/json_record.hpp"
#include "util/json_writer.hpp"

namespace json = quorvel::core::util::json;

namespace {

// Bytes that do not form valid UTF-8 are replaced by U+FFFD (EF BF BD) rather than rejected. A
// truncated sequence gives one replacement, while the three bytes of an encoded surrogate give
// three. DEL, the slash and valid multi-byte text pass through unescaped.
TEST(JsonWrite, StringsAreEscapedByTheFixedRules) {
  struct Case {
    // A std::string rather than a char pointer, so that the row starting with a NUL keeps all
    // three of its bytes.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f/", "\"\x7f/\""},
      {"한국어 é €", "\"한국어 é €\""},
      {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},                     // invalid byte
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},                            // truncated sequence
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // encoded surrogate
  };
  for (const auto& c : cases) {
    std::string out;
    json::append_string(out, c.in);
    EXPECT_EQ(out, c.out);
    // A line feed in the input may only appear as the two characters \n, so a written string stays
    // on one line.
    EXPECT_EQ(out.find('\n'), std::string::npos);
  }
}

// Plain text is checked eight bytes at a time: a byte that needs care is found at each
// offset of such a block, in the last (overlapping) one and in texts shorter than a
// block, and its neighbours in value are left as they are.
TEST(JsonWrite, EveryByteNeedingCareIsFoundWhereverItSits) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {"\x01", "\\u0001"},
      {"\x1f", "\\u001f"},
      {"\xff", "\xEF\xBF\xBD"},
      {"\xC3\xA9", "\xC3\xA9"},
      {" ", " "},
      {"!", "!"},
      {"#", "#"},
      {"[", "["},
      {"]", "]"},
      {"\x7f", "\x7f"},
  };
  for (const auto& c : cases) {
    // Up to 17 bytes on either side cover two whole blocks and one byte more. With nine bytes
    // before it, for example, the tested byte sits at offset 1 of the second block.
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after = 0; after <= 17; ++after) {
        // The leading x shows that append_string adds to what the buffer already holds.
        std::string out = "x";
        json::append_string(out, std::string(before, 'a') + c.in + std::string(after, 'b'));
        EXPECT_EQ(out, "x\"" + std::string(before, 'a') + c.out + std::string(after, 'b') + "\"")
            << testing::PrintToString(c.in) << ", " << before << " bytes before, " << after << " after";
      }
    }
  }
  std::string empty = "x";
  // A default string_view has a null data pointer, and it must still give a pair of quotes.
  json::append_string(empty, std::string_view());
  EXPECT_EQ(empty, "x\"\"");
}

TEST(JsonWrite, DumpNeverThrowsOnForeignText) {
  json::Json v = json::Json::object();
  // Keys are decoded like values. C3 opens a two-byte sequence but 28 cannot continue it, so only
  // C3 is replaced and the parenthesis survives.
  v["out\xff"] = std::string("bytes \xC3\x28 end");
  std::string text;
  ASSERT_NO_THROW(text = json::dump(v));
  EXPECT_EQ(text, "{\"out\xEF\xBF\xBD\":\"bytes \xEF\xBF\xBD( end\"}");
  // What dump writes always reads back.
  EXPECT_TRUE(json::parse(text));
}

TEST(JsonWrite, DynamicValuesComeOutWithSortedKeys) {
  // The large number is 2^64 - 1, which fits neither a signed 64-bit integer nor, exactly, a
  // double.
  auto v = json::parse(R"({"b":1,"a":{"z":true,"y":null},"B":[1.5,-2,18446744073709551615,"x"]})");
  ASSERT_TRUE(v);
  // Keys sort by byte value, so "B" (0x42) precedes "a" (0x61); array elements keep their order.
  EXPECT_EQ(json::dump(*v), R"({"B":[1.5,-2,18446744073709551615,"x"],"a":{"y":null,"z":true},"b":1})");
}

TEST(JsonWrite, PrettyLayout) {
  auto v = json::parse(R"([{"a":[],"b":{},"c":[1,{"d":"e"}]},[]])");
  ASSERT_TRUE(v);
  // Each level adds two spaces: "d" is four levels deep and gets eight. Empty containers stay on
  // one line at any depth.
  EXPECT_EQ(json::dump_pretty(*v),
            "[\n"
            "  {\n"
            "    \"a\": [],\n"
            "    \"b\": {},\n"
            "    \"c\": [\n"
            "      1,\n"
            "      {\n"
            "        \"d\": \"e\"\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  []\n"
            "]");
  EXPECT_EQ(json::dump_pretty(json::Json::array()), "[]");
  EXPECT_EQ(json::dump_pretty(json::Json::object()), "{}");
  EXPECT_EQ(json::dump_pretty(json::Json("x")), "\"x\"");
}

TEST(JsonWrite, ValueWriterBuildsSortedObjectsAndDecodesForeignText) {
  json::ValueWriter w;
  w.begin_object();
  w.key("zeta");
  w.begin_array();
  w.integer(-1);
  w.unsigned_integer(UINT64_MAX);
  w.floating(0.5);
  // JSON has no infinity, so this element is expected to come out as null.
  w.floating(std::numeric_limits<double>::infinity());
  w.end_array();
  w.key("alpha");
  w.string("\xff");
  w.key("mid");
  w.begin_object();
  w.end_object();
  w.end_object();
  json::Json v = w.take();
  EXPECT_EQ(json::dump(v), "{\"alpha\":\"\xEF\xBF\xBD\",\"mid\":{},\"zeta\":[-1,18446744073709551615,0.5,null]}");
  // This is the value's own dump, not json::dump, so the bad byte must already have been replaced
  // when the writer stored the string.
  EXPECT_NO_THROW((void)v.dump());
}

}  // namespace
