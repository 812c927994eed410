/*
 * Reads single JSON values into C++ types and words the refusal when the kind or range is wrong.
 * Each reader tests the stored kind first and converts only after that, so nothing is coerced from
 * text or truncated. A wrong kind goes through invalid_type and an integer out of range through
 * invalid_value; both describe the offending value with describe_unexpected.
 */
#include "lib/args.hpp"

#include <fmt/format.h>

#include <cmath>

namespace quorvel::app::args {

namespace {

// A text quoted with its escapes visible, so a message shows exactly what was sent.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  // Unsigned matters here: as signed chars, UTF-8 bytes from 0x80 up could be negative and be
  // escaped as control characters instead of copied through.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string float_text(double d) {
  // Keeps a whole float recognisable as a float: 22.0 prints as "22.0", not "22". Fractions,
  // values from 1e16 up, infinities and NaN take the plain format.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e16) return fmt::format("{:.1f}", d);
  return fmt::format("{}", d);
}

}  // namespace

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string: return "string " + quoted(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "value";
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_unexpected(value), expected);
}

Read<std::string> read_string(const Json& v) {
  if (!v.is_string()) return core::util::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Read<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return core::util::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Read<double> read_f64(const Json& v) {
  // Integers count as numbers, so 3 reads as 3.0.
  if (!v.is_number()) return core::util::unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

Read<std::int64_t> read_signed(const Json& v, std::int64_t min, std::int64_t max, std::string_view name) {
  // Values built in code hold non-negative integers as signed; parsed ones as unsigned.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // The cast needs a max of zero or more. With max 32767, 70000 is refused as an invalid value,
    // while 22.5 falls to the end as an invalid type.
    if (u > static_cast<std::uint64_t>(max)) return core::util::unexpected(invalid_value(v, name));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < min || i > max) return core::util::unexpected(invalid_value(v, name));
    return i;
  }
  return core::util::unexpected(invalid_type(v, name));
}

Read<std::uint64_t> read_unsigned(const Json& v, std::uint64_t max, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > max) return core::util::unexpected(invalid_value(v, name));
    return u;
  }
  if (v.is_number_integer()) {
    // A negative integer is the right kind with a value out of range.
    auto i = v.get<std::int64_t>();
    // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
    if (i < 0 || static_cast<std::uint64_t>(i) > max) return core::util::unexpected(invalid_value(v, name));
    return static_cast<std::uint64_t>(i);
  }
  return core::util::unexpected(invalid_type(v, name));
}

}  // namespace quorvel::app::args
