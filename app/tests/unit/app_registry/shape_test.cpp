// Shapes: what of<T>() makes of a record's schema, and what mismatch() lets through.
#include "lib/shape.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace shape_fixture {

namespace j = quorvel::core::util::json;

enum class Color { red, green };
struct Inner {
  std::string name;
};
// Has one member for each schema feature under test. `label` and `note` share a C++ type on
// purpose: only the schema decides whether an empty one is left out or written as null.
struct Outer {
  std::uint16_t port = 0;
  std::optional<std::string> label;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::map<std::string, Inner> inner;
  Color color = Color::red;
};
struct A {
  std::string a;
};
struct B {
  bool b = false;
};
using AorB = std::variant<A, B>;

// The names are given without their enumerators, so they must stay in the order in which `Color`
// declares them.
inline auto json_schema(j::Tag<Color>) { return j::string_enum<Color>("Color", "red", "green"); }
inline auto json_schema(j::Tag<Inner>) { return j::record<Inner>("Inner", j::required("name", &Inner::name)); }
// The order of the entries is the order of the fields in the shape, which the tests below rely on
// when they index into it.
inline auto json_schema(j::Tag<Outer>) {
  return j::record<Outer>("Outer", j::required("port", &Outer::port), j::optional("label", &Outer::label),
                          j::optional("note", &Outer::note).null_when_absent(),
                          j::defaulted("tags", &Outer::tags).omit_when_empty(), j::required("inner", &Outer::inner),
                          j::defaulted("color", &Outer::color));
}
inline auto json_schema(j::Tag<A>) { return j::record<A>("A", j::required("a", &A::a)); }
// `b` has a default but no rule to omit it, so it is written even when false and its written shape
// is not optional.
inline auto json_schema(j::Tag<B>) { return j::record<B>("B", j::defaulted("b", &B::b)); }
// Found through the variant's alternatives.
inline auto json_schema(j::Tag<AorB>) { return j::tagged_union<AorB>("AorB", "type", "a", "b"); }

}  // namespace shape_fixture

namespace {

using namespace quorvel::app;
using nlohmann::json;

TEST(Shape, RecordSchemaAsWrittenAndAsRead) {
  // Without a mode, of<T>() describes the output side: which keys a written value contains, not
  // which keys a reader insists on.
  const auto written = shape::of<shape_fixture::Outer>();
  // Optional means here that the key may be missing from the output. That holds for `label` when
  // empty and `tags` when empty; `note` is present but may be null, and `color` is present despite
  // its default.
  EXPECT_EQ(
      written.dump(),
      R"({"kind":"record","name":"Outer","fields":[)"
      R"({"key":"port","shape":{"kind":"number"},"optional":false},)"
      R"({"key":"label","shape":{"kind":"string"},"optional":true},)"
      R"({"key":"note","shape":{"kind":"nullable","of":{"kind":"string"}},"optional":false},)"
      R"({"key":"tags","shape":{"kind":"array","of":{"kind":"string"}},"optional":true},)"
      R"({"key":"inner","shape":{"kind":"map","of":{"kind":"record","name":"Inner","fields":[{"key":"name","shape":{"kind":"string"},"optional":false}]}},"optional":false},)"
      R"({"key":"color","shape":{"kind":"enum","values":["red","green"]},"optional":false}]})");
  // Read: optional members may be null or absent, defaulted ones absent.
  const auto read = shape::of<shape_fixture::Outer>(shape::Mode::read);
  // Indexes follow the schema: 0 is port, 1 label, 3 tags, 5 color.
  const auto& f = read["fields"];
  EXPECT_EQ(f[1]["shape"]["kind"], "nullable");
  EXPECT_TRUE(f[1]["optional"].get<bool>());
  EXPECT_TRUE(f[3]["optional"].get<bool>());
  // The clearest difference between the modes: `color` may be absent when read but is not optional
  // when written.
  EXPECT_TRUE(f[5]["optional"].get<bool>());
  EXPECT_FALSE(f[0]["optional"].get<bool>());
}

TEST(Shape, TaggedUnionPutsTheTagFirst) {
  // The tag becomes an enum with a single value, so "type":"a" fits the first record only. It
  // comes ahead of the alternative's own fields, and these records carry no name.
  EXPECT_EQ(shape::of<shape_fixture::AorB>().dump(),
            R"({"kind":"union","of":[)"
            R"({"kind":"record","fields":[{"key":"type","shape":{"kind":"enum","values":["a"]},"optional":false},)"
            R"({"key":"a","shape":{"kind":"string"},"optional":false}]},)"
            R"({"kind":"record","fields":[{"key":"type","shape":{"kind":"enum","values":["b"]},"optional":false},)"
            R"({"key":"b","shape":{"kind":"boolean"},"optional":false}]}]})");
}

// Checks shape and writer against each other: what write() produces must satisfy what of<T>()
// describes.
TEST(Shape, WrittenValuesFitTheirOwnShape) {
  shape_fixture::Outer o;
  o.port = 22;
  o.inner["x"] = {"n"};
  const auto s = shape::of<shape_fixture::Outer>();
  // The sparse form: `label` and the empty `tags` are left out and `note` is null.
  EXPECT_EQ(shape::mismatch(s, json::parse(quorvel::core::util::json::write(o))), std::nullopt);
  o.label = "l";
  o.note = "n";
  o.tags = {"t"};
  // The same shape must accept the full form too, with all three now present.
  EXPECT_EQ(shape::mismatch(s, json::parse(quorvel::core::util::json::write(o))), std::nullopt);
  const auto u = shape::of<shape_fixture::AorB>();
  // Uses the second alternative, so a mismatch with the first one must not settle the result.
  EXPECT_EQ(shape::mismatch(u, json::parse(quorvel::core::util::json::write(shape_fixture::AorB{shape_fixture::B{}}))),
            std::nullopt);
}

// The message starts with a path from the root "$", with ".key" for members and "[0]" for array
// positions, followed by what was found and what was expected.
TEST(Shape, MismatchNamesThePlaceAndWhatWasFound) {
  using namespace shape;
  // `maybe` and `nullable` are different rules: `size` may be absent, while `target` must be
  // present and may hold null. Leaving out `target` is therefore reported as a missing key.
  const Shape entry = record({field("name", string()), maybe("size", number()), field("mode", one_of({"r", "w"})),
                              field("target", nullable(string()))});
  const Shape listing = record({field("entries", array(entry)), field("extra", map(boolean()))});
  struct Case {
    const char* value;
    std::optional<std::string> expected;
  };
  // Accepted values come first, then one fault per row. A key the shape does not know is an error
  // as well, so extra output does not pass unnoticed.
  const Case cases[] = {
      {R"({"entries":[],"extra":{}})", std::nullopt},
      {R"({"entries":[{"name":"a","mode":"r","target":null}],"extra":{"k":true}})", std::nullopt},
      {R"({"entries":[{"name":"a","size":1,"mode":"w","target":"t"}],"extra":{}})", std::nullopt},
      {R"({"entries":[{"name":"a","mode":"r"}],"extra":{}})", "$.entries[0]: key target missing"},
      {R"({"entries":[{"name":"a","size":"1","mode":"r","target":null}],"extra":{}})",
       "$.entries[0].size: a string, expected number"},
      {R"({"entries":[{"name":"a","mode":"x","target":null}],"extra":{}})",
       R"($.entries[0].mode: a string, expected one of ["r","w"])"},
      {R"({"entries":[{"name":"a","mode":"r","target":null,"more":1}],"extra":{}})",
       "$.entries[0]: key more not described"},
      {R"({"entries":{},"extra":{}})", "$.entries: an object, expected array"},
      {R"({"entries":[],"extra":{"k":null}})", "$.extra.k: null, expected boolean"},
      {R"(null)", "$: null, expected object"},
  };
  for (const auto& c : cases) EXPECT_EQ(mismatch(listing, json::parse(c.value)), c.expected) << c.value;
  // When no alternative fits, the message names the first one: a boolean against string or number
  // reads "expected string".
  EXPECT_EQ(mismatch(either({string(), number()}), json(true)), "$: a boolean, expected string");
  EXPECT_EQ(mismatch(either({string(), number()}), json(2)), std::nullopt);
  // `any()` accepts nested content without looking into it, which is why the registry tests use it
  // for commands whose answers they check themselves.
  EXPECT_EQ(mismatch(any(), json::parse(R"({"x":[1,null]})")), std::nullopt);
}

}  // namespace
