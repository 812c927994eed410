// Record readers and writers described with the record toolkit.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/json_record.hpp"

namespace json = quorvel::core::util::json;
using json::Json;

namespace sample {

struct Inner {
  std::string name;
  bool flag = false;
  friend bool operator==(const Inner&, const Inner&) = default;
};

// One record with a field for each rule the tests exercise: required, optional, defaulted, nested,
// a list, a map and a free-form value. The defaulted comparison lets the tests check whole records
// after a round trip.
struct Outer {
  std::string id;
  std::optional<std::string> note;
  // The field's type sets the accepted range: 65535 reads, while 65536 and -1 are refused with
  // "expected u16".
  std::uint16_t port = 0;
  Inner inner;
  std::optional<Inner> extra;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // Takes any JSON value, null included, but as a required member it must be present:
  // "payload":null reads and leaving it out is an error.
  Json payload;
  friend bool operator==(const Outer&, const Outer&) = default;
};

// Found by argument-dependent lookup, because json::Tag<Inner> brings in the namespace of Inner.
// The schema therefore has to stay in the record's own namespace.
inline auto json_schema(json::Tag<Inner>) {
  return json::record<Inner>("Inner", json::required("name", &Inner::name), json::defaulted("flag", &Inner::flag));
}

// The order here is the order in which write() puts the members and in which missing ones are
// reported. The modifiers only concern absent or empty values: an absent note is left out, an
// absent extra is written as null, empty args are left out and an empty env is written as {}.
inline auto json_schema(json::Tag<Outer>) {
  return json::record<Outer>("Outer", json::required("id", &Outer::id), json::optional("note", &Outer::note),
                             json::required("port", &Outer::port), json::required("inner", &Outer::inner),
                             json::optional("extra", &Outer::extra).null_when_absent(),
                             json::defaulted("args", &Outer::args).omit_when_empty(),
                             json::defaulted("env", &Outer::env), json::required("payload", &Outer::payload));
}

// The positional form, once with trailing defaults allowed and once exact.
struct Point {
  std::int64_t x = 0;
  std::optional<std::string> label;
  bool hidden = false;
  friend bool operator==(const Point&, const Point&) = default;
};
// A type of its own with the same members, because a schema belongs to a type and the two array
// forms need separate schemas.
struct ExactPoint : Point {};
// In the array form the members are taken by position, and only trailing defaulted ones may be
// left out. So [1,null] reads with hidden as false, while [1] is refused: label is optional, not
// defaulted, and needs its null.
inline auto json_schema(json::Tag<Point>) {
  return json::record<Point>("Point", json::required("x", &Point::x), json::optional("label", &Point::label),
                             json::defaulted("hidden", &Point::hidden))
      .accept_array();
}
// The exact form wants an element for each of the three members, defaulted or not: [1,null] is
// refused and [1,null,false] reads.
inline auto json_schema(json::Tag<ExactPoint>) {
  return json::record<ExactPoint>("ExactPoint", json::required("x", &ExactPoint::x),
                                  json::optional("label", &ExactPoint::label),
                                  json::defaulted("hidden", &ExactPoint::hidden))
      .accept_array(json::ArrayForm::exact);
}

struct Circle {
  double radius = 0;
  friend bool operator==(const Circle&, const Circle&) = default;
};
struct Square {
  std::int64_t side = 0;
  friend bool operator==(const Square&, const Square&) = default;
};
// An alternative without members: in the union its written form is the tag alone.
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
using Shape = std::variant<Circle, Square, Empty>;
inline auto json_schema(json::Tag<Circle>) { return json::record<Circle>("Circle", json::required("radius", &Circle::radius)); }
inline auto json_schema(json::Tag<Square>) { return json::record<Square>("Square", json::required("side", &Square::side)); }
inline auto json_schema(json::Tag<Empty>) { return json::record<Empty>("Empty"); }
// The tag names belong to the variant's alternatives by position, circle to Circle, square to
// Square and empty to Empty. Reordering one list without the other would read and write the wrong
// types.
inline auto json_schema(json::Tag<Shape>) { return json::tagged_union<Shape>("Shape", "kind", "circle", "square", "empty"); }

enum class Mode { tcp_proxy, proxy_jump };
// Names pair with the enumerators by position, so the list must follow the order of the enum,
// whose values count up from 0.
inline auto json_schema(json::Tag<Mode>) { return json::string_enum<Mode>("Mode", "tcp_proxy", "proxy_jump"); }

}  // namespace sample

namespace {

using sample::Outer;

// The smallest text that Outer accepts: just the required members, with note, extra, args, env and
// the inner flag left to their defaults.
constexpr const char* kMinimal = R"({"id":"a","port":22,"inner":{"name":"n"},"payload":null})";

TEST(JsonRecord, ReadsMembersByTheirRules) {
  // Members come out of declared order, unknown ones are skipped at both levels with everything
  // nested in them, and null stands for an absent optional.
  auto r = json::read<Outer>(
      R"({"payload":{"b":1,"a":[2]},"env":{"K":"v","K":"w"},"inner":{"flag":true,"name":"n","more":[{}]},
          "port":65535,"id":"x","note":null,"extra":null,"unknown":{"deep":[1,2,{"z":null}]},"args":["-v"]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, "x");
  EXPECT_EQ(r->note, std::nullopt);
  // The greatest value a u16 holds.
  EXPECT_EQ(r->port, 65535);
  EXPECT_EQ(r->inner, (sample::Inner{"n", true}));
  EXPECT_EQ(r->extra, std::nullopt);
  EXPECT_EQ(r->args, std::vector<std::string>{"-v"});
  EXPECT_EQ(r->env, (std::map<std::string, std::string>{{"K", "w"}}));  // a repeated map key keeps the last value
  EXPECT_EQ(r->payload, Json::parse(R"({"a":[2],"b":1})"));

  auto m = json::read<Outer>(kMinimal);
  ASSERT_TRUE(m) << m.error();
  // From here on the members that the text leaves out are checked: each has its default, not an
  // error.
  EXPECT_EQ(m->inner.flag, false);
  EXPECT_TRUE(m->args.empty());
  EXPECT_TRUE(m->env.empty());
  EXPECT_TRUE(m->payload.is_null());
}

TEST(JsonRecord, ReportsTheFailureWithTheReaderText) {
  // Each text breaks Outer in one place, apart from the few near the end that show which of
  // several failures is reported. The message names the innermost field or type without a path to
  // it: an empty inner object gives "missing field `name`".
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"port":22,"inner":{"name":"n"},"payload":1})", "missing field `id`"},
      {R"({"id":"a","port":22,"inner":{},"payload":1})", "missing field `name`"},
      {R"({"id":"a","id":"b","port":22,"inner":{"name":"n"},"payload":1})", "duplicate field `id`"},
      {R"({"id":"a","port":22,"inner":{"name":"n","name":"m"},"payload":1})", "duplicate field `name`"},
      {R"({"id":"a","port":65536,"inner":{"name":"n"},"payload":1})", "invalid value: integer `65536`, expected u16"},
      {R"({"id":"a","port":-1,"inner":{"name":"n"},"payload":1})", "invalid value: integer `-1`, expected u16"},
      {R"({"id":"a","port":22.5,"inner":{"name":"n"},"payload":1})", "invalid type: floating point `22.5`, expected u16"},
      {R"({"id":"a","port":"22","inner":{"name":"n"},"payload":1})", "invalid type: a string, expected u16"},
      {R"({"id":"a","port":22,"inner":"n","payload":1})", "invalid type: a string, expected struct Inner"},
      {R"({"id":"a","port":22,"inner":null,"payload":1})", "invalid type: null, expected struct Inner"},
      {R"({"id":"a","port":22,"inner":{"name":"n","flag":null},"payload":1})", "invalid type: null, expected a boolean"},
      {R"({"id":"a","port":22,"inner":{"name":"n"},"args":null,"payload":1})", "invalid type: null, expected a sequence"},
      {R"({"id":"a","port":22,"inner":{"name":"n"},"args":[1],"payload":1})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"a","port":22,"inner":{"name":"n"},"env":{"k":3},"payload":1})", "invalid type: integer `3`, expected a string"},
      {R"({"id":"a","port":22,"inner":{"name":"n"},"env":[],"payload":1})", "invalid type: a sequence, expected a map"},
      {R"({"id":"a","port":22,"inner":{"name":"n"},"extra":{"name":true},"payload":1})", "invalid type: boolean `true`, expected a string"},
      {R"({"id":"a","port":22,"inner":{"name":"n"}})", "missing field `payload`"},
      {R"([1,2])", "invalid type: a sequence, expected struct Outer"},
      {R"("x")", "invalid type: a string, expected struct Outer"},
      // Members are read in ascending key order: "id" fails before "port".
      {R"({"port":"x","id":5,"inner":{"name":"n"},"payload":1})", "invalid type: integer `5`, expected a string"},
      // Missing members are checked after the present ones, in declared order.
      {R"({"port":"x"})", "invalid type: a string, expected u16"},
      {R"({})", "missing field `id`"},
      {R"({"id":"a","port":22,"inner":{"name":"n"},"payload":1} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = json::read<Outer>(c.text);
    ASSERT_FALSE(r) << c.text;
    // The whole message is compared, so a change to the wording in the reader shows up here.
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(JsonRecord, RepeatedUnknownKeysAndRepeatedKeysInsideDynamicValuesAreAccepted) {
  // Unlike a repeated declared member, which is an error, a repeat of a key the schema does not
  // know is skipped with its value. Inside payload the keys are plain data, and the last value
  // wins as in the dynamic parser.
  auto r = json::read<Outer>(
      R"({"id":"a","port":22,"inner":{"name":"n","x":1,"x":2},"payload":{"p":1,"p":2},"zz":1,"zz":2})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->payload, Json::parse(R"({"p":2})"));
}

TEST(JsonRecord, ValueReadsMatchTextReads) {
  Json v = Json::parse(kMinimal);
  auto copy = json::from_value<Outer>(v);
  ASSERT_TRUE(copy);
  EXPECT_EQ(v, Json::parse(kMinimal));  // read from a const value leaves it alone
  // The value may be emptied by this read, so it comes last and v is not used afterwards; the
  // record must equal the one read from the intact value.
  auto moved = json::from_value<Outer>(std::move(v));
  ASSERT_TRUE(moved);
  EXPECT_EQ(*copy, *moved);
  // A default-constructed Json is null, which is not taken for a record with everything missing.
  EXPECT_EQ(json::from_value<Outer>(Json()).error(), "invalid type: null, expected struct Outer");
}

TEST(JsonRecord, WritesInDeclaredOrderWithTheOmissionRules) {
  auto r = json::read<Outer>(kMinimal);
  ASSERT_TRUE(r);
  // Each omission rule in one line: note and args are gone, extra is null, env is an empty object,
  // and the flag is written although it holds its default.
  EXPECT_EQ(json::write(*r), R"({"id":"a","port":22,"inner":{"name":"n","flag":false},"extra":null,"env":{},"payload":null})");
  r->note = "ü\n";
  r->args = {"x"};
  r->extra = sample::Inner{"e", true};
  r->env = {{"B", "2"}, {"A", "1"}};
  // The record's members keep their declared order, but the entries of env come sorted, A before
  // B, because std::map holds them so. The ü is written as it is and the line feed is escaped.
  EXPECT_EQ(json::write(*r),
            R"({"id":"a","note":"ü\n","port":22,"inner":{"name":"n","flag":false},"extra":{"name":"e","flag":true},)"
            R"("args":["x"],"env":{"A":"1","B":"2"},"payload":null})");
  // The dynamic value keeps object keys sorted, so "args" comes first here; the declared order
  // exists only in text written straight from the record.
  EXPECT_EQ(json::dump(json::to_value(*r)),
            R"({"args":["x"],"env":{"A":"1","B":"2"},"extra":{"flag":true,"name":"e"},"id":"a",)"
            R"("inner":{"flag":false,"name":"n"},"note":"ü\n","payload":null,"port":22})");
  // Same members and order as write(), with two spaces for each level and one element to a line.
  EXPECT_EQ(json::write_pretty(*r),
            "{\n  \"id\": \"a\",\n  \"note\": \"ü\\n\",\n  \"port\": 22,\n  \"inner\": {\n    \"name\": \"n\",\n"
            "    \"flag\": false\n  },\n  \"extra\": {\n    \"name\": \"e\",\n    \"flag\": true\n  },\n"
            "  \"args\": [\n    \"x\"\n  ],\n  \"env\": {\n    \"A\": \"1\",\n    \"B\": \"2\"\n  },\n"
            "  \"payload\": null\n}");
  // What is written reads back as the same record.
  EXPECT_EQ(*json::read<Outer>(json::write(*r)), *r);
  // The way through a dynamic value must lose nothing either, although it reorders the keys.
  EXPECT_EQ(*json::from_value<Outer>(json::to_value(*r)), *r);
}

TEST(JsonRecord, IntegerKinds) {
  EXPECT_EQ(*json::read<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*json::read<std::int64_t>("9223372036854775807"), INT64_MAX);
  // One more than INT64_MAX still parses as an unsigned number, so the refusal is about its value
  // and not its type.
  EXPECT_EQ(json::read<std::int64_t>("9223372036854775808").error(),
            "invalid value: integer `9223372036854775808`, expected i64");
  // A floating point number is refused for an integer field even when it is whole, as -32600.0 is.
  // The message shows the parsed number and not its spelling: 1e3 is reported as 1000.0.
  EXPECT_EQ(json::read<std::int64_t>("-32600.0").error(), "invalid type: floating point `-32600.0`, expected i64");
  EXPECT_EQ(json::read<std::int64_t>("1e3").error(), "invalid type: floating point `1000.0`, expected i64");
  EXPECT_EQ(*json::read<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(json::read<std::uint64_t>("-1").error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(json::read<std::uint64_t>("1.5").error(), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(*json::read<std::uint16_t>("0"), 0);
  EXPECT_EQ(json::read<std::int32_t>("true").error(), "invalid type: boolean `true`, expected i32");
  // The other direction is allowed: an integer reads as a double.
  EXPECT_EQ(*json::read<double>("3"), 3.0);
}

TEST(JsonRecord, ArrayForm) {
  using sample::ExactPoint;
  using sample::Point;
  struct Case {
    // Too few elements, too many and a wrong type each have their own message. A null suits label,
    // which is optional, but not hidden, which is defaulted and has to be a boolean when it is
    // given.
    const char* text;
    const char* error;  // null: reads
  } cases[] = {
      {R"([1,"a",true])", nullptr},
      {R"([1,null])", nullptr},
      {R"([1])", "invalid length 1, expected struct Point with 3 elements"},
      {R"([])", "invalid length 0, expected struct Point with 3 elements"},
      {R"([1,null,false,4])", "invalid length 4, expected fewer elements in array"},
      {R"(["1",null])", "invalid type: a string, expected i64"},
      {R"([1,null,null])", "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto r = json::read<Point>(c.text);
    // A null error means that the text must read; the texts with an error must fail with exactly
    // that one.
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    } else {
      EXPECT_TRUE(r) << c.text << ": " << r.error();
    }
  }
  EXPECT_EQ(*json::read<Point>(R"([1,"a",true])"), (Point{1, "a", true}));
  // The same text reads as a Point above, so only the exact form makes the difference.
  EXPECT_EQ(json::read<ExactPoint>("[1,null]").error(), "invalid length 2, expected struct ExactPoint with 3 elements");
  EXPECT_TRUE(json::read<ExactPoint>("[1,null,false]"));
  // Records without the array form refuse it.
  EXPECT_EQ(json::read<sample::Inner>(R"(["n",true])").error(), "invalid type: a sequence, expected struct Inner");
}

TEST(JsonRecord, TaggedUnion) {
  using sample::Shape;
  // The tag may stand after the members of the alternative it selects, and a member the
  // alternative does not know is skipped.
  auto c = json::read<Shape>(R"({"radius":2.5,"kind":"circle","other":1})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(std::get<sample::Circle>(*c).radius, 2.5);
  // On writing, the tag goes first whatever its place was in the text read, and the unknown member
  // does not come back.
  EXPECT_EQ(json::write(*c), R"({"kind":"circle","radius":2.5})");
  EXPECT_EQ(json::write(Shape(sample::Empty{})), R"({"kind":"empty"})");
  // Through a dynamic value the keys are sorted; "kind" leads here only because it sorts before
  // "side".
  EXPECT_EQ(json::dump(json::to_value(Shape(sample::Square{3}))), R"({"kind":"square","side":3})");
  // Failures of the tag itself, which must be present once, be a string and match a name exactly,
  // case included, and failures passed on from the chosen alternative, such as a missing side.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"radius":1})", "missing field `kind`"},
      {R"({"kind":"oval"})", "unknown variant `oval`, expected one of `circle`, `square`, `empty`"},
      {R"({"kind":"Circle","radius":1})", "unknown variant `Circle`, expected one of `circle`, `square`, `empty`"},
      {R"({"kind":"square"})", "missing field `side`"},
      {R"({"kind":"square","side":1,"side":2})", "duplicate field `side`"},
      {R"({"kind":"square","kind":"square","side":1})", "duplicate field `kind`"},
      {R"({"kind":7})", "invalid type: integer `7`, expected variant identifier"},
      {R"(null)", "invalid type: null, expected internally tagged enum Shape"},
      {R"(["circle",1])", "invalid type: a sequence, expected internally tagged enum Shape"},
  };
  for (const auto& cs : cases) {
    auto r = json::read<Shape>(cs.text);
    ASSERT_FALSE(r) << cs.text;
    EXPECT_EQ(r.error(), cs.error) << cs.text;
  }
}

TEST(JsonRecord, StringEnum) {
  using sample::Mode;
  EXPECT_EQ(*json::read<Mode>(R"("proxy_jump")"), Mode::proxy_jump);
  // Besides the plain string, an object with the name as its single key and null as its value is
  // accepted.
  EXPECT_EQ(*json::read<Mode>(R"({"tcp_proxy":null})"), Mode::tcp_proxy);
  EXPECT_EQ(json::write(Mode::proxy_jump), R"("proxy_jump")");
  // With two names the message reads "`a` or `b`"; the union above, with three, gets "one of" and
  // a list.
  EXPECT_EQ(json::read<Mode>(R"("TCP_PROXY")").error(), "unknown variant `TCP_PROXY`, expected `tcp_proxy` or `proxy_jump`");
  EXPECT_EQ(json::read<Mode>(R"("tcp-proxy")").error(), "unknown variant `tcp-proxy`, expected `tcp_proxy` or `proxy_jump`");
  EXPECT_EQ(json::read<Mode>("3").error(), "invalid type: integer `3`, expected enum Mode");
  // The object form is refused when its value is not null, and below when it holds more than one
  // name.
  EXPECT_FALSE(json::read<Mode>(R"({"tcp_proxy":1})"));
  EXPECT_FALSE(json::read<Mode>(R"({"tcp_proxy":null,"proxy_jump":null})"));
  // Writing never fails, not even for a value outside the declared ones.
  EXPECT_EQ(json::write(static_cast<Mode>(7)), "null");
}

}  // namespace
