#pragma once
// Strict JSON reading: the parse of text into a dynamic value, and the pieces that
// record readers (util/json_record.hpp) are built from.
//
// parse() differs from nlohmann::json::parse in what the rest of the system relies on:
// - nesting of 128 levels or more (arrays and objects; the outermost counts as level 1)
//   fails with "recursion limit exceeded", so no later copy or walk recurses without bound;
// - anything but whitespace after the value fails with "trailing characters";
// - syntax errors and early end of input return the parser's message; nothing throws;
// - a key repeated inside one object keeps its last value, and the repetition is noted
//   (Document::duplicates) so that a record reader can refuse a repeated field.
//
// Parse outside text with parse(), never with nlohmann::json::parse: the latter has no
// nesting limit, and a deep value later overflows the stack of any recursive copy or walk.
//
// Error texts name the value found the way the record readers do: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "a string", "a sequence",
// "a map". String contents are never quoted in an error, nor is the input around a
// syntax error (either may be a secret).
//
// Thread-safety: free functions are thread-safe; an Input is used by one thread.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/expected.hpp"

namespace quorvel::core::util::json {

using Json = nlohmann::json;
// Result of reading into a caller's value: nothing, or the reader's error text.
using Status = Expected<void>;

// The deepest nesting parse() accepts.
inline constexpr int kMaxNesting = 127;

// Keys that occurred more than once in an object of a parsed text.
class Duplicates {
 public:
  Duplicates() = default;
  Duplicates(Duplicates&&) noexcept = default;
  Duplicates& operator=(Duplicates&&) noexcept = default;

  bool empty() const { return entries_.empty(); }
  // The first repeated key of `object` for which is_field(key) holds, or null.
  template <class Pred>
  const std::string* find(const Json::object_t* object, Pred&& is_field) const {
    for (const auto& [o, k] : entries_) {
      if (o == object && is_field(std::string_view(k))) return &k;
    }
    return nullptr;
  }

 private:
  friend class DocumentBuilder;
  std::vector<std::pair<const Json::object_t*, std::string>> entries_;
  // Values replaced by a later repetition, kept so no object address is reused while
  // the text is parsed (entries_ identify objects by address).
  std::vector<Json> replaced_;
};

struct Document {
  Json root;
  Duplicates duplicates;
};

Expected<Document> parse_document(std::string_view text);
Expected<Json> parse(std::string_view text);

// parse() without building one array as a value: the array found by following `path`
// (object keys from the root; {"result", "tools"} is root["result"]["tools"]) has its
// elements handed to on_element one at a time, each built on its own, and the rest of
// the text is built as usual and returned, with an empty array in its place. on_array is
// called where such an array starts (a key given twice calls it again: the last array
// counts). Once on_element returns false the remaining elements of that array are parsed
// and dropped. An array where the path wants an object comes back empty, its elements
// neither built nor handed over; any other value on the path is built as parse() builds
// it. Same limits and error texts as parse(); on an error, elements already handed over
// stay handed over. For large lists of small items, whose dynamic value costs many times
// their text.
Expected<Json> parse_streaming(std::string_view text, std::span<const std::string_view> path,
                               const std::function<void()>& on_array, const std::function<bool(Json&&)>& on_element);

// The text of the value of the member `key` of the object `text` (of the last, when the
// key is given twice), found by following the text's structure without parsing the
// values: none when `text` is not an object or has no such member, or its structure
// breaks off. What is found may still be invalid JSON; parsing it tells. For finding one
// member of a large message cheaply.
std::optional<std::string_view> member_text(std::string_view text, std::string_view key);
// The same for several keys in one walk: found[k] for keys[k]; false (and nothing found)
// when `text` is not an object or its structure breaks off.
bool member_texts(std::string_view text, std::span<const std::string_view> keys,
                  std::span<std::optional<std::string_view>> found);

// One value being read by a record reader: the value, whether its storage may be moved
// from (the reader owns the parsed tree), and the repeated keys of the parse, if any.
class Input {
 public:
  Input(const Json& v, bool owned, const Duplicates* duplicates)
      : v_(&v), owned_(owned), duplicates_(duplicates && !duplicates->empty() ? duplicates : nullptr) {}

  const Json& value() const { return *v_; }
  // The input for a member or element of this value.
  Input at(const Json& child) const { return Input(child, owned_, duplicates_); }
  // The value itself: moved out when owned, else copied.
  Json take() const;
  // Precondition: value().is_string().
  std::string take_string() const;
  // The first key repeated in this object (value() must be an object) that is_field accepts.
  template <class Pred>
  const std::string* repeated_key(Pred&& is_field) const {
    if (!duplicates_) return nullptr;
    return duplicates_->find(v_->get_ptr<const Json::object_t*>(), std::forward<Pred>(is_field));
  }

 private:
  const Json* v_;
  bool owned_;
  const Duplicates* duplicates_;
};

// ---- error texts
std::string describe(const Json& found);
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);
std::string invalid_length(size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown variant `x`, expected one of `a`, `b`, `c`" ("expected `a` or `b`" for two).
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);

}  // namespace quorvel::core::util::json
