// Strict parsing of text into dynamic values.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

#include <optional>
#include <string>
#include <vector>

#include "util/json_reader.hpp"
#include "util/json_record.hpp"

namespace json = quorvel::core::util::json;

namespace {

// Depth 2 gives [[]]: the innermost array is empty and counts as a level itself.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Depth 2 gives {"a":{"a":1}}: the number in the middle adds no level, so the depth is the count
// of objects.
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
  // 128 is the first depth refused; 20000 shows that input far past the limit gets the same plain
  // error.
  for (const std::string& text : {nested_arrays(128), nested_objects(128), nested_arrays(20000)}) {
    auto r = json::parse(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "recursion limit exceeded");
  }
  // Mixed nesting counts arrays and objects alike.
  std::string mixed;
  // Each round opens two levels, an array and an object, so 64 rounds make 128, one more than is
  // accepted.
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
    // The error is read only when the parse did fail; a wrongly accepted text is already reported
    // by the line above.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error(), "trailing characters") << c.text;
    }
  }
}

TEST(JsonParse, SyntaxErrorsAndEarlyEndReturnTheParserMessage) {
  // The texts cover input that ends early, wrong punctuation, a lone surrogate, a number too large
  // for a double, a raw control character and a byte that is not UTF-8.
  for (const char* text : {"", "{", "{\"a\":", "[1,", "\"abc", "tru", "{\"a\" 1}", "[1,]", "{'a':1}",
                           "\"\\ud800\"", "1e400", "\"a\x01\"", "\"\xff\""}) {
    auto r = json::parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_FALSE(r.error().empty());
    // The prefix that nlohmann's exceptions put before their text must be gone from the message.
    EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
    EXPECT_NE(r.error(), "trailing characters") << text;
  }
  EXPECT_NE(json::parse("{\"a\":").error().find("unexpected end of input"), std::string::npos);
  // The input near the error is not quoted back: it may be a secret.
  for (const char* text : {"{\"token\":\"s3cr3t\x01\"}", "{\"token\":s3cr3t}", "[\"s3cr3t\\q\"]"}) {
    auto r = json::parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().find("s3cr3t"), std::string::npos) << r.error();
    // The position stays in the message, so the place can still be found without the text being
    // shown.
    EXPECT_NE(r.error().find("line 1"), std::string::npos) << r.error();
  }
}

TEST(JsonParse, NumbersKeepTheirKind) {
  // The numbers sit at the edges of the kinds: the least and greatest signed 64-bit values, the
  // greatest unsigned one, and that plus one, which fits no integer and so becomes floating point.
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
  // A fraction or an exponent makes a number floating point even when its value is whole, as 1.0
  // and 1e3 are.
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(a[5].is_number_float());
  // The minus sign does not turn a zero into floating point.
  EXPECT_TRUE(a[6].is_number_integer());
  EXPECT_TRUE(a[7].is_number_integer());
}

TEST(JsonParse, RepeatedKeyKeepsTheLastValueAndIsNoted) {
  auto doc = json::parse_document(R"({"a":{"x":1},"b":2,"a":{"y":3},"b":4})");
  ASSERT_TRUE(doc);
  // The second "a" replaces the first whole: its object is not merged, so "x" is gone.
  EXPECT_EQ(doc->root, json::Json::parse(R"({"a":{"y":3},"b":4})"));
  EXPECT_FALSE(doc->duplicates.empty());
  // Repeats are looked up by object, so the pointer has to come from the root inside this document
  // and not from an equal copy.
  const auto* obj = doc->root.get_ptr<const json::Json::object_t*>();
  // Both "a" and "b" are repeated here; the predicate chooses which of them is meant, and null
  // answers when no repeated key satisfies it.
  auto* k = doc->duplicates.find(obj, [](std::string_view key) { return key == "b"; });
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(*k, "b");
  EXPECT_EQ(doc->duplicates.find(obj, [](std::string_view key) { return key == "z"; }), nullptr);
  // The same key at two depths is no repeat, since each object has its own keys.
  EXPECT_TRUE(json::parse_document(R"({"a":1,"b":{"a":2}})")->duplicates.empty());
}

}  // namespace

namespace {

// What one streaming parse produced: the value built beside the streamed array, the elements still
// standing at the end, and how often an array on the path began.
struct Streamed {
  quorvel::core::util::Expected<json::Json> rest = json::Json();
  std::vector<std::string> elements;  // their dumps, as handed over
  int arrays = 0;
};

// Runs parse_streaming() with callbacks that record into the result. The element callback answers
// whether it wants more, and `keep` sets after how many elements it says no.
Streamed stream(std::string_view text, std::vector<std::string_view> path, std::size_t keep = 1000) {
  Streamed s;
  s.rest = json::parse_streaming(
      text, path, [&s] { ++s.arrays, s.elements.clear(); },
      [&s, keep](json::Json&& v) {
        s.elements.push_back(json::dump(v));
        // The element is stored before the answer is given, so the one that gets false is still
        // kept. With keep 1 the first element makes the size 1, and 1 < 1 is false.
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
    // Dumps, whose object keys come out sorted: {"type":...,"text":...} is expected with "text"
    // first.
    std::vector<std::string> elements;
    // Tells an array that never began on the path, 0, from one that began and was empty, which
    // would leave the same elements.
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
  // Only the handing over stops after the first element: the parse goes on, which is why "n" still
  // appears in the rest.
  EXPECT_EQ(dropped.elements, std::vector<std::string>{"1"});
  EXPECT_EQ(json::dump(*dropped.rest), R"({"n":4,"tools":[]})");
}

// The limits and errors are parse()'s, counted over the whole text, elements included.
TEST(JsonParse, StreamingKeepsTheParserLimitsAndTexts) {
  // The outer object and the tools array are two levels of their own, so 125 more reach 127 and
  // 126 more reach 128.
  const std::string deep = R"({"tools":[)" + nested_arrays(125) + "]}";   // 127 levels in all
  const std::string deeper = R"({"tools":[)" + nested_arrays(126) + "]}";  // 128
  EXPECT_TRUE(stream(deep, {"tools"}).rest);
  auto r = stream(deeper, {"tools"});
  ASSERT_FALSE(r.rest);
  EXPECT_EQ(r.rest.error(), "recursion limit exceeded");
  // A string root is done as any other value is: what follows it is trailing characters.
  for (const std::string& text : {std::string(R"({"tools":[1,2})"), std::string(R"({"tools":[1]} x)"),
                                  std::string(R"({"tools":[1,]})"), std::string(R"("tools" [1])"),
                                  std::string(R"(7 8)")}) {
    auto s = stream(text, {"tools"});
    // The plain parser's message serves as the expected one, so the two ways of reading cannot
    // drift apart in their errors.
    auto p = json::parse(text);
    ASSERT_FALSE(s.rest) << text;
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(s.rest.error(), p.error()) << text;
  }
}

// The member's own text, found without parsing the values; none where the text is not a
// whole object or lacks the member.
TEST(JsonParse, MemberTextFindsATopLevelMember) {
  // Besides plain lookups the cases hold braces and escaped quotes inside strings, a key spelled
  // with an escape, a repeated key, where the last one counts, and a member of the same name
  // deeper down, which must not be found.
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
    // The view is copied into a string so that it compares with the expected optional; string
    // values keep their quotes, since the raw text is returned.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.found) << c.text;
  }
}

// Several members in one walk, as each alone would find them; nothing from a text whose
// structure breaks off, even past a member that matched.
TEST(JsonParse, MemberTextsFindSeveralMembersInOneWalk) {
  // Results land at the index of their key, here 0 for method and 1 for id, whatever order the
  // text has them in.
  static constexpr std::array<std::string_view, 2> keys = {"method", "id"};
  std::array<std::optional<std::string_view>, 2> found;
  ASSERT_TRUE(json::member_texts(R"({"id":"7","result":{"method":1},"method":"m"})", keys, found));
  EXPECT_EQ(found[0], std::optional<std::string_view>(R"("m")"));
  EXPECT_EQ(found[1], std::optional<std::string_view>(R"("7")"));
  ASSERT_TRUE(json::member_texts(R"({"jsonrpc":"2.0","id":3,"result":{}})", keys, found));
  // The array still held "m" from the call before, so a key that is not found has to be reset and
  // not just skipped.
  EXPECT_FALSE(found[0]);
  EXPECT_EQ(found[1], std::optional<std::string_view>("3"));
  // Both members match before the closing brace turns out to be absent; the failure must also
  // clear what was found.
  EXPECT_FALSE(json::member_texts(R"({"id":3,"method":"m")", keys, found));
  EXPECT_FALSE(found[0]);
  EXPECT_FALSE(found[1]);
}

namespace {

// This thread's CPU time: the other tests' and machines' load counts less than on a clock.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The least time of five rounds of `repeats` reads.
template <class Read>
double least_time(const std::string& text, int repeats, Read&& read) {
  // Larger than any real measurement, so the first round always replaces it.
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const double t0 = thread_seconds();
    for (int r = 0; r < repeats; ++r) read(text);
    best = std::min(best, thread_seconds() - t0);
  }
  return best;
}

}  // namespace

// Reading a string costs its bytes, whatever its escapes: n and 8n of them take about 8
// times as long (the bound leaves room for noise; a cost growing with the square takes 64).
TEST(JsonParse, ReadingIsLinearInTheEscapes) {
  // One escape and how many times it stands in the smaller text. The long lines use a lower count
  // because each unit is 80 characters, 78 letters and a two-character escape, which makes 40,000
  // characters.
  struct Kind {
    const char* name;
    std::string escape;
    std::size_t n;
  } kinds[] = {
      {"line feeds", R"(\n)", 4000},
      {"quotes", R"(\")", 4000},
      {"backslashes", R"(\\)", 4000},
      {"control characters", R"(\u0001)", 4000},
      {"surrogate pairs", R"(\ud83d\ude00)", 4000},
      {"80-character lines", std::string(78, 'x') + R"(\n)", 500},
  };
  static constexpr std::array<std::string_view, 2> kKeys = {"method", "id"};
  static constexpr std::array<std::string_view, 2> kPath = {"result", "tools"};
  using Wrap = std::string (*)(const std::string&);
  using Read = bool (*)(const std::string&);
  // A reader with the text built around the escapes for it. Both members are plain function
  // pointers, so the lambdas cannot capture; the key and path arrays are static for that reason.
  struct Reader {
    const char* name;
    Wrap wrap;
    Read read;
  } readers[] = {
      {"member_texts over a result",
       [](const std::string& s) { return R"({"jsonrpc":"2.0","result":{"content":[{"text":")" + s + R"("}]},"id":1})"; },
       [](const std::string& t) {
         std::array<std::optional<std::string_view>, 2> found;
         // The id stands after the long string, so finding it proves that the walk went through
         // all the escapes.
         return json::member_texts(t, kKeys, found) && found[1].has_value();
       }},
      {"member_text past a key",
       [](const std::string& s) { return R"({")" + s + R"(":0,"id":1})"; },
       [](const std::string& t) { return json::member_text(t, "id").has_value(); }},
      {"streamed tool list",
       [](const std::string& s) { return R"({"result":{"tools":[{"name":"t","description":")" + s + R"("}]},"id":1})"; },
       [](const std::string& t) {
         // Counts the tools handed over. The callback's answer is always true, so the stream is
         // never cut short, and exactly one tool must arrive.
         std::size_t n = 0;
         return bool(json::parse_streaming(t, kPath, [] {}, [&n](json::Json&&) { return ++n > 0; })) && n == 1;
       }},
  };
  for (const auto& k : kinds) {
    std::string small, large;
    for (std::size_t i = 0; i < k.n; ++i) small += k.escape;
    for (int i = 0; i < 8; ++i) large += small;
    for (const auto& r : readers) {
      const std::string small_text = r.wrap(small), large_text = r.wrap(large);
      // Both texts must read successfully first; otherwise a quick refusal would be timed as if it
      // were a fast read.
      ASSERT_TRUE(r.read(small_text) && r.read(large_text)) << r.name << ", " << k.name;
      // Enough reads that the smaller case takes a few milliseconds.
      int repeats = 1;
      while (least_time(small_text, repeats, r.read) < 2e-3 && repeats < (1 << 20)) repeats *= 2;
      // Both sizes are timed with the same number of repeats, so their ratio is the growth for
      // eight times the input. The doubling before this stops at 2 ms or at 2^20 repeats.
      const double t1 = least_time(small_text, repeats, r.read);
      const double t8 = least_time(large_text, repeats, r.read);
      std::printf("%s, %s: n %.3f ms, 8n %.3f ms (%.1fx)\n", r.name, k.name, t1 * 1e3 / repeats,
                  t8 * 1e3 / repeats, t8 / t1);
      // 24 is three times the linear factor of 8 and well under the 64 of quadratic growth.
      EXPECT_LT(t8, 24 * t1) << r.name << ", " << k.name;
    }
  }
}
