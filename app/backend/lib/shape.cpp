/*
 * Checks a JSON value against a shape and words the first difference found. mismatch() starts
 * check() at the root path "$"; check() picks a rule by the shape's kind and calls itself for
 * nested values, lengthening the path at each step. An empty optional means the value fits, and
 * the first message found below is handed up unchanged, except in a union, where a later
 * alternative may still fit.
 */
#include "lib/shape.hpp"

#include <fmt/format.h>

namespace quorvel::app::shape {

namespace {

using Json = nlohmann::json;

const char* found(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::discarded: return "nothing";
    default: return "a number";
  }
}

// A shape lacking a member its kind needs makes at() throw instead of giving a message.
std::optional<std::string> check(const Shape& s, const Json& v, const std::string& path) {
  const std::string& k = s.at("kind").get_ref<const std::string&>();
  auto expected = [&](std::string_view what) {
    return std::optional<std::string>(fmt::format("{}: {}, expected {}", path, found(v), what));
  };
  if (k == "any") return std::nullopt;
  if (k == "string") return v.is_string() ? std::nullopt : expected("string");
  if (k == "number") return v.is_number() ? std::nullopt : expected("number");
  if (k == "boolean") return v.is_boolean() ? std::nullopt : expected("boolean");
  if (k == "null") return v.is_null() ? std::nullopt : expected("null");
  // A value that is not null is judged by the inner shape alone, so 5 against a nullable string
  // reads "$: a number, expected string", without mentioning null.
  if (k == "nullable") return v.is_null() ? std::nullopt : check(s.at("of"), v, path);
  if (k == "enum") {
    if (v.is_string()) {
      for (const auto& e : s.at("values")) {
        if (e.get_ref<const std::string&>() == v.get_ref<const std::string&>()) return std::nullopt;
      }
    }
    return expected("one of " + s.at("values").dump());
  }
  if (k == "array") {
    if (!v.is_array()) return expected("array");
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (auto m = check(s.at("of"), v[i], fmt::format("{}[{}]", path, i))) return m;
    }
    return std::nullopt;
  }
  if (k == "map") {
    if (!v.is_object()) return expected("object");
    for (const auto& [key, item] : v.items()) {
      if (auto m = check(s.at("of"), item, path + "." + key)) return m;
    }
    return std::nullopt;
  }
  if (k == "union") {
    std::optional<std::string> first;
    for (const auto& alt : s.at("of")) {
      auto m = check(alt, v, path);
      if (!m) return std::nullopt;
      // When no alternative fits, the first one's message is reported, so the order of
      // alternatives decides what the reader sees. An empty union fits no value.
      if (!first) first = std::move(m);
    }
    return first ? first : expected("one of no shapes");
  }
  if (k == "record") {
    if (!v.is_object()) return expected("object");
    for (const auto& f : s.at("fields")) {
      const std::string& key = f.at("key").get_ref<const std::string&>();
      auto it = v.find(key);
      if (it == v.end()) {
        // Optional excuses only an absent key: a key present with null is still checked, and fails
        // unless its shape admits null.
        if (f.at("optional").get<bool>()) continue;
        return fmt::format("{}: key {} missing", path, key);
      }
      if (auto m = check(f.at("shape"), *it, path + "." + key)) return m;
    }
    // The second pass goes from value to shape, as the first cannot notice extra keys: with only
    // "id" described, {"id":1,"x":2} gives "$: key x not described".
    for (const auto& [key, item] : v.items()) {
      bool known = false;
      for (const auto& f : s.at("fields")) known = known || f.at("key").get_ref<const std::string&>() == key;
      if (!known) return fmt::format("{}: key {} not described", path, key);
    }
    return std::nullopt;
  }
  // A misspelt kind is reported as a mismatch and never lets the value pass.
  return fmt::format("{}: unknown shape kind {}", path, k);
}

}  // namespace

std::optional<std::string> mismatch(const Shape& shape, const nlohmann::json& value) {
  return check(shape, value, "$");
}

}  // namespace quorvel::app::shape
