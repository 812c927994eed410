#pragma once
// The shape of a JSON value the back end and the page exchange: a command's result, an
// event's payload, an argument. Described where the value is made (the command's
// registration, the event's definition), listed by the test host, and turned into the
// page's types, so the two sides cannot drift apart unseen.
//
// A shape is itself JSON:
//   {"kind":"string"} {"kind":"number"} {"kind":"boolean"} {"kind":"null"}
//   {"kind":"any"}                                 any value; the page checks it itself
//   {"kind":"enum","values":["a","b"]}             one of these strings
//   {"kind":"array","of":S} {"kind":"map","of":S}  a list; an object with string keys
//   {"kind":"nullable","of":S}                     S or null
//   {"kind":"union","of":[S,...]}                  any one of these
//   {"kind":"record","name":"N","fields":[{"key":"k","shape":S,"optional":b}]}
//                                                  "optional": the key may be absent;
//                                                  "name" only on named records
// Records with a json_schema get their shape from it (of<T>()), as written or as read.
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/json_record.hpp"

namespace quorvel::app::shape {

using Shape = nlohmann::ordered_json;

inline Shape kind(const char* k) { return Shape{{"kind", k}}; }
inline Shape string() { return kind("string"); }
inline Shape number() { return kind("number"); }
inline Shape boolean() { return kind("boolean"); }
inline Shape null() { return kind("null"); }
inline Shape any() { return kind("any"); }
inline Shape array(Shape of) { return Shape{{"kind", "array"}, {"of", std::move(of)}}; }
inline Shape map(Shape of) { return Shape{{"kind", "map"}, {"of", std::move(of)}}; }
inline Shape nullable(Shape of) { return Shape{{"kind", "nullable"}, {"of", std::move(of)}}; }
// Bytes travel as an array of numbers 0-255.
inline Shape bytes() { return array(number()); }
inline Shape one_of(std::initializer_list<std::string_view> values) {
  Shape v = Shape::array();
  for (auto s : values) v.push_back(std::string(s));
  return Shape{{"kind", "enum"}, {"values", std::move(v)}};
}
inline Shape either(std::vector<Shape> alternatives) {
  Shape v = Shape::array();
  for (auto& s : alternatives) v.push_back(std::move(s));
  return Shape{{"kind", "union"}, {"of", std::move(v)}};
}

struct Member {
  std::string key;
  Shape shape;
  bool optional = false;
};
// A key that is always there.
inline Member field(std::string key, Shape s) { return {std::move(key), std::move(s), false}; }
// A key that may be absent.
inline Member maybe(std::string key, Shape s) { return {std::move(key), std::move(s), true}; }

inline Shape record(std::vector<Member> members, std::string_view name = {}) {
  Shape fields = Shape::array();
  for (auto& m : members) {
    fields.push_back(Shape{{"key", std::move(m.key)}, {"shape", std::move(m.shape)}, {"optional", m.optional}});
  }
  Shape out{{"kind", "record"}};
  if (!name.empty()) out["name"] = std::string(name);
  out["fields"] = std::move(fields);
  return out;
}

// As the value is written by the back end, or as the back end reads it from the page.
enum class Mode { written, read };

template <class T>
Shape of(Mode mode = Mode::written);

namespace detail {

namespace j = core::util::json;

template <class T>
struct IsVariant : std::false_type {};
template <class... A>
struct IsVariant<std::variant<A...>> : std::true_type {};

template <class R, class M>
Member member_of(const j::Field<R, M>& f, Mode mode) {
  std::string key(f.key);
  if constexpr (j::detail::IsOptional<M>::value) {
    Shape inner = of<typename M::value_type>(mode);
    if (mode == Mode::read) return maybe(std::move(key), nullable(std::move(inner)));
    if (f.write_null) return field(std::move(key), nullable(std::move(inner)));
    return maybe(std::move(key), std::move(inner));
  } else {
    Shape s = of<M>(mode);
    if (mode == Mode::read) {
      return f.presence == j::Presence::required ? field(std::move(key), std::move(s))
                                                 : maybe(std::move(key), std::move(s));
    }
    return f.omit_empty ? maybe(std::move(key), std::move(s)) : field(std::move(key), std::move(s));
  }
}

template <class T, class... F>
Shape record_of(const j::RecordSchema<T, F...>& s, Mode mode, std::vector<Member> head = {}) {
  std::apply([&](const auto&... f) { (head.push_back(member_of(f, mode)), ...); }, s.fields);
  return record(std::move(head), s.name);
}

template <class V, std::size_t... I>
Shape union_of(const j::TaggedUnionSchema<V, sizeof...(I)>& s, Mode mode, std::index_sequence<I...>) {
  std::vector<Shape> alternatives;
  (alternatives.push_back([&] {
    using A = std::variant_alternative_t<I, V>;
    std::vector<Member> head{field(std::string(s.tag), one_of({s.variants[I]}))};
    Shape r = record_of(j::detail::schema_of<A>(), mode, std::move(head));
    r.erase("name");  // the alternative is named by its tag
    return r;
  }()),
   ...);
  return either(std::move(alternatives));
}

template <class E, std::size_t N>
Shape enum_of(const j::EnumSchema<E, N>& s) {
  Shape v = Shape::array();
  for (auto name : s.variants) v.push_back(std::string(name));
  return Shape{{"kind", "enum"}, {"values", std::move(v)}};
}

template <class T>
Shape schema_shape(Mode mode) {
  const auto& s = j::detail::schema_of<T>();
  using S = std::decay_t<decltype(s)>;
  if constexpr (requires { s.fields; }) {
    return record_of(s, mode);
  } else if constexpr (requires { s.tag; }) {
    return union_of(s, mode, std::make_index_sequence<std::variant_size_v<T>>{});
  } else {
    static_assert(
        requires { s.variants; }, "an unknown schema kind");
    return enum_of(s);
  }
  (void)sizeof(S);
}

}  // namespace detail

// A type's own shape, for types written by hand-written codecs: found by ADL.
//   shape::Shape json_shape(core::util::json::Tag<T>, shape::Mode);
template <class T>
Shape of(Mode mode) {
  namespace j = core::util::json;
  if constexpr (requires { json_shape(j::Tag<T>{}, mode); }) {
    return json_shape(j::Tag<T>{}, mode);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return string();
  } else if constexpr (std::is_same_v<T, bool>) {
    return boolean();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return number();
  } else if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
    return any();
  } else if constexpr (j::detail::IsOptional<T>::value) {
    return nullable(of<typename T::value_type>(mode));
  } else if constexpr (j::detail::IsVector<T>::value) {
    return array(of<typename T::value_type>(mode));
  } else if constexpr (j::detail::IsStringMap<T>::value) {
    return map(of<typename T::mapped_type>(mode));
  } else if constexpr (j::detail::HasSchema<T>) {
    return detail::schema_shape<T>(mode);
  } else if constexpr (j::detail::HasReadHook<T> || j::detail::HasWriteHook<T> || requires { T::arg_type; }) {
    return any();  // a hand-written codec without a json_shape: the page takes it as it comes
  } else {
    static_assert(j::detail::dependent_false<T>, "describe this type with json_shape");
  }
}

}  // namespace quorvel::app::shape

namespace quorvel::app::shape {

// Where `value` does not have `shape`: a path and what was found ("$.entries[2].size: a
// string, expected number"); nothing when it fits.
std::optional<std::string> mismatch(const Shape& shape, const nlohmann::json& value);

}  // namespace quorvel::app::shape
