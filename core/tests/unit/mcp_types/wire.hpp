#pragma once
// Reads a record the way the MCP components do (from a parsed dynamic value) and shows
// what it is written back as, so one table row holds input and expected output.
#include <string>

#include "util/json_record.hpp"

namespace quorvel::test {

// The record written to a dynamic value and then as text (keys ascending), or
// "error: <reader message>".
template <class T>
std::string wire(const std::string& text) {
  namespace json = quorvel::core::util::json;
  auto v = json::parse(text);
  if (!v) return "parse: " + v.error();
  auto r = json::from_value<T>(std::move(*v));
  if (!r) return "error: " + r.error();
  return json::dump(json::to_value(*r));
}

// The record written directly as text (declared order), or "error: <reader message>".
template <class T>
std::string direct(const std::string& text) {
  namespace json = quorvel::core::util::json;
  auto r = json::read<T>(text);
  if (!r) return "error: " + r.error();
  return json::write(*r);
}

struct WireCase {
  const char* in;
  const char* out;
};

}  // namespace quorvel::test
