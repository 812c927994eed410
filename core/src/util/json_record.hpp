#pragma once
// Records as JSON: describe a record's members once, get a strict reader and the writers.
//
// Describing a record (next to the struct, in the struct's own namespace; found by ADL):
//
//   struct Annotations { std::optional<std::string> title; bool readOnly = false; };
//   struct Tool {
//     std::string name;
//     std::optional<std::string> description;
//     util::json::Json schema;                     // any JSON value, kept as given
//     std::vector<std::string> tags;
//     std::optional<Annotations> annotations;
//   };
//   inline auto json_schema(util::json::Tag<Annotations>) {
//     namespace j = util::json;
//     return j::record<Annotations>("Annotations",
//         j::optional("title", &Annotations::title),
//         j::defaulted("readOnly", &Annotations::readOnly));
//   }
//   inline auto json_schema(util::json::Tag<Tool>) {
//     namespace j = util::json;
//     return j::record<Tool>("Tool",
//         j::required("name", &Tool::name),
//         j::optional("description", &Tool::description),
//         j::required("schema", &Tool::schema),
//         j::defaulted("tags", &Tool::tags).omit_when_empty(),
//         j::optional("annotations", &Tool::annotations));
//   }
//
//   auto tool = util::json::read<Tool>(text);           // Expected<Tool>
//   auto list = util::json::read<std::vector<Tool>>(text);
//   auto t2 = util::json::from_value<Tool>(std::move(value));
//   std::string line = util::json::write(*tool);         // compact, declared order
//   std::string file = util::json::write_pretty(list);   // two-space indent
//   util::json::Json v = util::json::to_value(*tool);    // keys in ascending order
//
// Members (declared order is the written order):
//   required(key, &R::m)   missing fails with "missing field `key`"; null only where the
//                          member's type takes it (a Json member does).
//   optional(key, &R::m)   m is std::optional<X>; missing or null reads as absent; absent
//                          is left out when written, or written as null with
//                          .null_when_absent().
//   defaulted(key, &R::m)  missing reads as X{} (false, 0, empty); null is refused;
//                          always written, or left out while empty with .omit_when_empty().
// Member types: std::string, bool, integers of any width (range-checked: "invalid value:
// integer `70000`, expected u16"; fractions and exponent forms are refused), double, Json,
// std::optional<X>, std::vector<X>, std::map<std::string, X> (a repeated key keeps its
// last value), and every type with a json_schema or a json_read/json_write pair.
//
// Reading (objects): keys in any order, read in ascending key order; unknown keys skipped
// with their values; a member that occurs twice in the text fails with "duplicate field
// `key`" (only read<T>(text) sees repetitions: a dynamic value holds each key once);
// missing required members are reported afterwards in declared order; a non-object fails
// with "invalid type: <found>, expected struct Name". Nothing partial is returned.
// .accept_array() also takes the record as a JSON array of its members in declared order
// (optional ones as null; defaulted ones may be left off the end; ArrayForm::exact wants
// every member): "invalid length 2, expected struct Name with 3 elements", "invalid length
// 4, expected fewer elements in array".
//
// Other shapes:
//   tagged_union<std::variant<A, B>>("Name", "type", "a", "b")  an object whose member
//       "type" selects the alternative (each alternative a record); written with the tag
//       first. Errors: "missing field `type`", "unknown variant `x`, expected `a` or `b`",
//       "invalid type: <found>, expected internally tagged enum Name".
//   string_enum<E>("Name", "first", "second")   an enum whose values 0..N-1 are written as
//       these strings; also read from {"first": null}.
//   Hand-written codecs: in the type's namespace define
//       util::json::Status json_read(const util::json::Input& in, T& out);
//       void json_write(util::json::Sink& out, const T& v);
//   (either may be left out when the type is only read or only written).
//
// Thread-safety: all functions are thread-safe on distinct values.
#include <array>
#include <concepts>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "util/expected.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace quorvel::core::util::json {

template <class T>
struct Tag {};

enum class Presence : unsigned char { required, optional, defaulted };
enum class ArrayForm : unsigned char { refused, trailing_defaults, exact };

template <class R, class M>
struct Field {
  using Record = R;
  using Member = M;
  std::string_view key;
  M R::*member;
  Presence presence;
  bool omit_empty = false;
  bool write_null = false;

  constexpr Field omit_when_empty() const {
    Field f = *this;
    f.omit_empty = true;
    return f;
  }
  constexpr Field null_when_absent() const {
    Field f = *this;
    f.write_null = true;
    return f;
  }
};

template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
  return {key, member, Presence::required};
}
template <class R, class M>
constexpr Field<R, std::optional<M>> optional(std::string_view key, std::optional<M> R::*member) {
  return {key, member, Presence::optional};
}
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member) {
  return {key, member, Presence::defaulted};
}

template <class T, class... F>
struct RecordSchema {
  std::string_view name;
  std::tuple<F...> fields;
  ArrayForm array_form = ArrayForm::refused;

  constexpr RecordSchema accept_array(ArrayForm form = ArrayForm::trailing_defaults) const {
    RecordSchema s = *this;
    s.array_form = form;
    return s;
  }
};

template <class T, class... F>
constexpr RecordSchema<T, F...> record(std::string_view name, F... fields) {
  static_assert((std::is_base_of_v<typename F::Record, T> && ...), "a field of another record");
  return RecordSchema<T, F...>{name, std::tuple<F...>(fields...)};
}

template <class V, std::size_t N>
struct TaggedUnionSchema {
  std::string_view name;
  std::string_view tag;
  std::array<std::string_view, N> variants;
};

template <class V, class... S>
constexpr TaggedUnionSchema<V, sizeof...(S)> tagged_union(std::string_view name, std::string_view tag,
                                                          S... variants) {
  static_assert(sizeof...(S) == std::variant_size_v<V>, "one tag per alternative");
  return {name, tag, {std::string_view(variants)...}};
}

template <class E, std::size_t N>
struct EnumSchema {
  std::string_view name;
  std::array<std::string_view, N> variants;
};

template <class E, class... S>
constexpr EnumSchema<E, sizeof...(S)> string_enum(std::string_view name, S... variants) {
  static_assert(std::is_enum_v<E>);
  return {name, {std::string_view(variants)...}};
}

// ---- dispatch

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T, class H, class Q, class A>
struct IsStringMap<std::unordered_map<std::string, T, H, Q, A>> : std::true_type {};

template <class T>
inline constexpr bool dependent_false = false;

template <class T>
concept HasSchema = requires { json_schema(Tag<T>{}); };
template <class T>
concept HasReadHook = requires(const Input& in, T& out) {
  { json_read(in, out) } -> std::same_as<Status>;
};
template <class T>
concept HasWriteHook = requires(Sink& s, const T& v) { json_write(s, v); };

template <class T>
const auto& schema_of() {
  static const auto schema = json_schema(Tag<T>{});
  return schema;
}

std::string struct_name(std::string_view name);
std::string struct_length(std::string_view name, std::size_t members);
std::string integer_name(bool is_signed, int bits);

inline Status fail(std::string message) { return unexpected(std::move(message)); }

}  // namespace detail

template <class T>
Status read_value(const Input& in, T& out);
template <class T>
void write_value(Sink& out, const T& v);

namespace detail {

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <Integer I>
Status read_integer(const Input& in, I& out) {
  const Json& v = in.value();
  constexpr bool s = std::is_signed_v<I>;
  constexpr int bits = std::numeric_limits<I>::digits + (s ? 1 : 0);
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (std::in_range<I>(u)) {
      out = static_cast<I>(u);
      return {};
    }
    return fail(invalid_value(v, integer_name(s, bits)));
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (std::in_range<I>(i)) {
      out = static_cast<I>(i);
      return {};
    }
    return fail(invalid_value(v, integer_name(s, bits)));
  }
  return fail(invalid_type(v, integer_name(s, bits)));
}

template <class T, class... F, std::size_t... I>
Status read_object(const RecordSchema<T, F...>& s, const Input& in, T& out, std::index_sequence<I...>) {
  const auto& fields = s.fields;
  if (const std::string* k =
          in.repeated_key([&]([[maybe_unused]] std::string_view key) { return ((key == std::get<I>(fields).key) || ...); })) {
    return fail(duplicate_field(*k));
  }
  [[maybe_unused]] std::array<bool, sizeof...(F)> seen{};
  for (const auto& [key, member] : in.value().get_ref<const Json::object_t&>()) {
    Status st;
    (void)((key == std::get<I>(fields).key && (seen[I] = true, st = read_value(in.at(member), out.*(std::get<I>(fields).member)), true)) || ...);
    if (!st) return st;
  }
  std::string_view missing;
  (void)((!seen[I] && std::get<I>(fields).presence == Presence::required && (missing = std::get<I>(fields).key, true)) || ...);
  if (!missing.empty()) return fail(missing_field(missing));
  return {};
}

template <class T, class... F, std::size_t... I>
Status read_array(const RecordSchema<T, F...>& s, const Input& in, T& out, std::index_sequence<I...>) {
  const auto& a = in.value().get_ref<const Json::array_t&>();
  Status st;
  [[maybe_unused]] auto one = [&](const auto& f, std::size_t i) {
    if (i < a.size()) {
      st = read_value(in.at(a[i]), out.*(f.member));
    } else if (f.presence != Presence::defaulted || s.array_form != ArrayForm::trailing_defaults) {
      st = fail(invalid_length(a.size(), struct_length(s.name, sizeof...(F))));
    }
    return !st;
  };
  (void)(one(std::get<I>(s.fields), I) || ...);
  if (!st) return st;
  if (a.size() > sizeof...(F)) return fail(invalid_length(a.size(), "fewer elements in array"));
  return {};
}

template <class T, class... F>
Status schema_read(const RecordSchema<T, F...>& s, const Input& in, T& out) {
  const Json& v = in.value();
  if (v.is_object()) return read_object(s, in, out, std::index_sequence_for<F...>{});
  if (v.is_array() && s.array_form != ArrayForm::refused) {
    return read_array(s, in, out, std::index_sequence_for<F...>{});
  }
  return fail(invalid_type(v, struct_name(s.name)));
}

template <class T, class M>
void write_member(const Field<T, M>& f, Sink& out, const T& v) {
  const M& m = v.*(f.member);
  if constexpr (IsOptional<M>::value) {
    if (!m) {
      if (f.write_null) {
        out.key(f.key);
        out.null();
      }
      return;
    }
  }
  if constexpr (requires { m.empty(); }) {
    if (f.omit_empty && m.empty()) return;
  }
  out.key(f.key);
  write_value(out, m);
}

template <class T, class... F>
void write_fields(const RecordSchema<T, F...>& s, Sink& out, const T& v) {
  std::apply([&](const auto&... f) { (write_member(f, out, v), ...); }, s.fields);
}

template <class T, class... F>
void schema_write(const RecordSchema<T, F...>& s, Sink& out, const T& v) {
  out.begin_object();
  write_fields(s, out, v);
  out.end_object();
}

template <class V, std::size_t N, std::size_t... I>
Status read_alternative(std::size_t index, const Input& in, V& out, std::index_sequence<I...>) {
  Status st;
  (void)((index == I && (st = schema_read(schema_of<std::variant_alternative_t<I, V>>(), in, out.template emplace<I>()), true)) || ...);
  return st;
}

template <class V, std::size_t N>
Status schema_read(const TaggedUnionSchema<V, N>& s, const Input& in, V& out) {
  const Json& v = in.value();
  if (!v.is_object()) return fail(invalid_type(v, "internally tagged enum " + std::string(s.name)));
  if (const std::string* k = in.repeated_key([&](std::string_view key) { return key == s.tag; })) {
    return fail(duplicate_field(*k));
  }
  const auto& obj = v.get_ref<const Json::object_t&>();
  auto it = obj.find(std::string(s.tag));
  if (it == obj.end()) return fail(missing_field(s.tag));
  if (!it->second.is_string()) return fail(invalid_type(it->second, "variant identifier"));
  const auto& tag = it->second.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (tag == s.variants[i]) return read_alternative<V, N>(i, in, out, std::make_index_sequence<N>{});
  }
  return fail(unknown_variant(tag, s.variants));
}

template <class V, std::size_t N>
void schema_write(const TaggedUnionSchema<V, N>& s, Sink& out, const V& v) {
  if (v.valueless_by_exception()) {
    out.null();
    return;
  }
  out.begin_object();
  out.key(s.tag);
  out.string(s.variants[v.index()]);
  std::visit([&](const auto& alt) { write_fields(schema_of<std::decay_t<decltype(alt)>>(), out, alt); }, v);
  out.end_object();
}

template <class E, std::size_t N>
Status schema_read(const EnumSchema<E, N>& s, const Input& in, E& out) {
  const Json& v = in.value();
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = &v.get_ref<const std::string&>();
  } else if (v.is_object()) {
    const auto& obj = v.get_ref<const Json::object_t&>();
    if (obj.size() != 1) return fail(invalid_value(v, "map with a single key"));
    if (!obj.begin()->second.is_null()) return fail(invalid_type(obj.begin()->second, "unit variant"));
    name = &obj.begin()->first;
  } else {
    return fail(invalid_type(v, "enum " + std::string(s.name)));
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (*name == s.variants[i]) {
      out = static_cast<E>(i);
      return {};
    }
  }
  return fail(unknown_variant(*name, s.variants));
}

template <class E, std::size_t N>
void schema_write(const EnumSchema<E, N>& s, Sink& out, const E& v) {
  auto i = static_cast<std::size_t>(v);
  if (i < N) {
    out.string(s.variants[i]);
  } else {
    out.null();  // not one of the declared values; writing never fails
  }
}

}  // namespace detail

template <class T>
Status read_value(const Input& in, T& out) {
  const Json& v = in.value();
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return detail::fail(invalid_type(v, "a string"));
    out = in.take_string();
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return detail::fail(invalid_type(v, "a boolean"));
    out = v.get<bool>();
    return {};
  } else if constexpr (detail::Integer<T>) {
    return detail::read_integer(in, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return detail::fail(invalid_type(v, "f64"));
    out = v.get<T>();
    return {};
  } else if constexpr (std::is_same_v<T, Json>) {
    out = in.take();
    return {};
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    return read_value(in, out.emplace());
  } else if constexpr (detail::IsVector<T>::value) {
    if (!v.is_array()) return detail::fail(invalid_type(v, "a sequence"));
    const auto& a = v.get_ref<const Json::array_t&>();
    out.clear();
    out.reserve(a.size());
    for (const auto& e : a) {
      if (Status st = read_value(in.at(e), out.emplace_back()); !st) return st;
    }
    return {};
  } else if constexpr (detail::IsStringMap<T>::value) {
    if (!v.is_object()) return detail::fail(invalid_type(v, "a map"));
    out.clear();
    for (const auto& [k, e] : v.get_ref<const Json::object_t&>()) {
      if (Status st = read_value(in.at(e), out[k]); !st) return st;
    }
    return {};
  } else if constexpr (detail::HasReadHook<T>) {
    return json_read(in, out);
  } else if constexpr (detail::HasSchema<T>) {
    return detail::schema_read(detail::schema_of<T>(), in, out);
  } else {
    static_assert(detail::dependent_false<T>, "no JSON reader for this type");
  }
}

template <class T>
void write_value(Sink& out, const T& v) {
  if constexpr (std::is_same_v<T, Json>) {
    out.value(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.boolean(v);
  } else if constexpr (detail::Integer<T> && std::is_signed_v<T>) {
    out.integer(v);
  } else if constexpr (detail::Integer<T>) {
    out.unsigned_integer(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    out.floating(v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) {
      write_value(out, *v);
    } else {
      out.null();
    }
  } else if constexpr (detail::IsVector<T>::value) {
    out.begin_array();
    for (const auto& e : v) write_value(out, e);
    out.end_array();
  } else if constexpr (detail::IsStringMap<T>::value) {
    out.begin_object();
    for (const auto& [k, e] : v) {
      out.key(k);
      write_value(out, e);
    }
    out.end_object();
  } else if constexpr (detail::HasWriteHook<T>) {
    json_write(out, v);
  } else if constexpr (detail::HasSchema<T>) {
    detail::schema_write(detail::schema_of<T>(), out, v);
  } else {
    static_assert(detail::dependent_false<T>, "no JSON writer for this type");
  }
}

// ---- entry points

// Parses `text` strictly and reads a T from it; repeated fields are refused.
template <class T>
Expected<T> read(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return unexpected(std::move(doc.error()));
  T out{};
  if (Status st = read_value(Input(doc->root, true, &doc->duplicates), out); !st) {
    return unexpected(std::move(st.error()));
  }
  return Expected<T>(std::move(out));
}

template <class T>
Expected<T> from_value(const Json& v) {
  T out{};
  if (Status st = read_value(Input(v, false, nullptr), out); !st) return unexpected(std::move(st.error()));
  return Expected<T>(std::move(out));
}

// Reads from a value the caller gives up: its strings and nested values are moved out.
template <class T>
Expected<T> from_value(Json&& v) {
  T out{};
  if (Status st = read_value(Input(v, true, nullptr), out); !st) return unexpected(std::move(st.error()));
  return Expected<T>(std::move(out));
}

// Compact JSON text, members in declared order.
template <class T>
std::string write(const T& v) {
  TextWriter w;
  write_value(w, v);
  return w.take();
}

// Pretty JSON text (two-space indent, no trailing newline), members in declared order.
template <class T>
std::string write_pretty(const T& v) {
  TextWriter w(TextWriter::Style::pretty);
  write_value(w, v);
  return w.take();
}

// A dynamic value; its objects hold their keys in ascending order.
template <class T>
Json to_value(const T& v) {
  ValueWriter w;
  write_value(w, v);
  return w.take();
}

}  // namespace quorvel::core::util::json
