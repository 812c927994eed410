#pragma once
// A JSON value kept as its compact text (dump()'s: objects in ascending key order), for
// values that are stored and passed on far more than they are looked into, such as the
// input schema of each of a server's tools. The text costs about its length; the dynamic
// value of a schema of many small objects costs several times that. Copies share the text.
//
//   CompactJson schema = Json{{"type", "object"}};   // from a dynamic value
//   Json v = schema.value();                          // parsed again when looked into
//   util::json::write(schema) == schema.text();       // written as it is
//
// Read from any JSON value and written as that value (null included), so a record
// holding one reads and writes exactly as with a Json member. Equal when the texts are.
//
// Immutable once made; copies may be used from any thread.
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

#include <concepts>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::core::util::json {

class CompactJson {
 public:
  CompactJson() : text_(null_text()) {}
  CompactJson(const Json& v) : text_(std::make_shared<const std::string>(dump(v))) {}

  const std::string& text() const { return *text_; }
  Json value() const {
    auto v = parse(*text_);
    return v ? std::move(*v) : Json();
  }
  bool is_null() const { return *text_ == "null"; }

  friend bool operator==(const CompactJson& a, const CompactJson& b) { return a.text_ == b.text_ || *a.text_ == *b.text_; }
  friend bool operator==(const CompactJson& a, const Json& b) { return a.value() == b; }

 private:
  static const std::shared_ptr<const std::string>& null_text() {
    static const auto text = std::make_shared<const std::string>("null");
    return text;
  }
  std::shared_ptr<const std::string> text_;
};

// Exactly CompactJson: these must not catch, by conversion, every type a Json can be made of.
template <std::same_as<CompactJson> T>
Status json_read(const Input& in, T& out) {
  out = CompactJson(in.value());
  return {};
}
template <std::same_as<CompactJson> T>
void json_write(Sink& out, const T& v) {
  out.compact_text(v.text());
}

}  // namespace quorvel::core::util::json
