#pragma once
// Typed reading of a command's arguments from the page's JSON object, on the record
// toolkit (util/json_record.hpp): integers only where integers are meant and in range
// (22.5, "22", -1 and 70000 are no u16), no implicit conversions, null only for
// std::optional, records read with their own schema or hook. The registry adds the one
// rule of its own: an optional argument's key may also be absent.
#include "util/json_record.hpp"

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace quorvel::app::args {

using Json = nlohmann::json;
template <class T>
using Read = core::util::Expected<T, std::string>;

// The container traits of the record toolkit, so both agree on what a map or list is.
using core::util::json::detail::IsOptional;
using core::util::json::detail::IsStringMap;
using core::util::json::detail::IsVector;

// The type name an argument shows in the command listing: "string", "u16", "array<u8>",
// "map<string>", a record's own name, "json" for any value.
template <class T>
std::string type_name() {
  using core::util::json::Tag;
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return "f64";
  } else if constexpr (std::is_same_v<T, Json>) {
    return "json";
  } else if constexpr (IsOptional<T>::value) {
    return type_name<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "array<" + type_name<typename T::value_type>() + ">";
  } else if constexpr (IsStringMap<T>::value) {
    return "map<" + type_name<typename T::mapped_type>() + ">";
  } else if constexpr (requires { json_schema(Tag<T>{}).name; }) {
    return std::string(core::util::json::detail::schema_of<T>().name);
  } else if constexpr (requires { T::arg_type; }) {
    return std::string(T::arg_type);
  } else {
    return "json";
  }
}

template <class T>
Read<T> read(const Json& value) {
  return core::util::json::from_value<T>(value);
}

}  // namespace quorvel::app::args
