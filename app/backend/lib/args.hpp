#pragma once
// Typed reading of a command's arguments from the page's JSON object.
//
// ArgReader<T> reads one value strictly: integers only where integers are meant and in
// range (22.5, "22", -1 and 70000 are no u16), no implicit conversions, null only for
// std::optional (which also takes an absent key). A record type joins by providing
//   static Expected<T, std::string> read_arg(const nlohmann::json&);
//   static constexpr std::string_view arg_type = "RecordName";
// and reads itself with its own rules. Messages name what was found and what was
// expected ("invalid type: string \"22\", expected u16").
#include "util/expected.hpp"

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quorvel::app::args {

using Json = nlohmann::json;
template <class T>
using Read = core::util::Expected<T, std::string>;

// "string \"22\"", "integer `70000`", "floating point `22.5`", "null", "map", ...
std::string describe_unexpected(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);

Read<std::string> read_string(const Json& v);
Read<bool> read_bool(const Json& v);
Read<double> read_f64(const Json& v);
// Integer of [min, max]; `name` is the expected kind ("u16").
Read<std::int64_t> read_signed(const Json& v, std::int64_t min, std::int64_t max, std::string_view name);
Read<std::uint64_t> read_unsigned(const Json& v, std::uint64_t max, std::string_view name);

template <class T>
struct ArgReader;

template <class T>
concept RecordArg = requires(const Json& v) {
  { T::read_arg(v) } -> std::same_as<Read<T>>;
  { T::arg_type } -> std::convertible_to<std::string_view>;
};

template <>
struct ArgReader<std::string> {
  static std::string type() { return "string"; }
  static Read<std::string> read(const Json& v) { return read_string(v); }
};

template <>
struct ArgReader<bool> {
  static std::string type() { return "boolean"; }
  static Read<bool> read(const Json& v) { return read_bool(v); }
};

template <>
struct ArgReader<double> {
  static std::string type() { return "f64"; }
  static Read<double> read(const Json& v) { return read_f64(v); }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct ArgReader<T> {
  static constexpr std::string_view name() {
    if constexpr (std::is_unsigned_v<T>) {
      if constexpr (sizeof(T) == 1) return "u8";
      if constexpr (sizeof(T) == 2) return "u16";
      if constexpr (sizeof(T) == 4) return "u32";
      if constexpr (sizeof(T) == 8) return "u64";
    } else {
      if constexpr (sizeof(T) == 1) return "i8";
      if constexpr (sizeof(T) == 2) return "i16";
      if constexpr (sizeof(T) == 4) return "i32";
      if constexpr (sizeof(T) == 8) return "i64";
    }
  }
  static std::string type() { return std::string(name()); }
  static Read<T> read(const Json& v) {
    if constexpr (std::is_unsigned_v<T>) {
      auto r = read_unsigned(v, std::numeric_limits<T>::max(), name());
      if (!r) return core::util::unexpected(std::move(r).error());
      return static_cast<T>(*r);
    } else {
      auto r = read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name());
      if (!r) return core::util::unexpected(std::move(r).error());
      return static_cast<T>(*r);
    }
  }
};

// Any JSON value, taken as it stands.
template <>
struct ArgReader<Json> {
  static std::string type() { return "json"; }
  static Read<Json> read(const Json& v) { return v; }
};

template <class T>
struct ArgReader<std::optional<T>> {
  static constexpr bool optional = true;
  static std::string type() { return ArgReader<T>::type(); }
  static Read<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = ArgReader<T>::read(v);
    if (!r) return core::util::unexpected(std::move(r).error());
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct ArgReader<std::vector<T>> {
  static std::string type() { return "array<" + ArgReader<T>::type() + ">"; }
  static Read<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return core::util::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = ArgReader<T>::read(item);
      if (!r) return core::util::unexpected(std::move(r).error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

template <RecordArg T>
struct ArgReader<T> {
  static std::string type() { return std::string(T::arg_type); }
  static Read<T> read(const Json& v) { return T::read_arg(v); }
};

template <class T>
constexpr bool is_optional_arg() {
  if constexpr (requires { ArgReader<T>::optional; }) {
    return ArgReader<T>::optional;
  } else {
    return false;
  }
}

}  // namespace quorvel::app::args
