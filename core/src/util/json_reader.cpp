/*
 * Turns JSON text into values in three ways and words the errors readers report. parse_document
 * feeds the parser's events to a DocumentBuilder, which builds the whole tree; parse_streaming
 * puts a StreamingBuilder in front, which sends each element of one array to a callback and the
 * rest to a second tree. A handler stops the parse by returning false, and the entry function
 * passes its error text on. member_texts builds no tree of the object: it scans the text and
 * returns views into it, so that text must outlive them.
 */
#include "util/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace quorvel::core::util::json {

namespace {

std::string parse_error_text(bool done, const nlohmann::detail::exception& e) {
  // Once the root value is complete, only text after it can fail, as the x in "{} x".
  if (done) return "trailing characters";
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without the tag.
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  // The parser's "; last read: '...'" quotes the input, which may hold a secret.
  if (auto tail = what.find("; last read: "); tail != std::string_view::npos) what = what.substr(0, tail);
  return std::string(what);
}

}  // namespace

// SAX handler that builds the dynamic value, bounds the nesting and notes repeated keys.
// nlohmann's parser itself is iterative, so only this handler's depth count limits nesting.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(Document& doc) : doc_(doc) {}

  bool null() { return place(Json()); }
  bool boolean(bool b) { return place(Json(b)); }
  bool number_integer(std::int64_t i) { return place(Json(i)); }
  bool number_unsigned(std::uint64_t u) { return place(Json(u)); }
  bool number_float(double d, const std::string&) { return place(Json(d)); }
  bool string(std::string& s) { return place(Json(std::move(s))); }
  bool binary(Json::binary_t&) { return place(Json()); }  // not produced for JSON text

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    auto& obj = *open_.back()->get_ptr<Json::object_t*>();
    auto [it, inserted] = obj.try_emplace(std::move(k));
    // For a repeated key the last value wins. The old one is moved aside, not destroyed: entries_
    // may already point at objects inside it, and keeping them alive also stops a new object from
    // taking a recorded address.
    if (!inserted) {
      doc_.duplicates.entries_.emplace_back(&obj, it->first);
      doc_.duplicates.replaced_.push_back(std::move(it->second));
      it->second = Json();
    }
    // The next event is this key's value, and slot() puts it here. Keys of nested objects may
    // overwrite the pointer, as by then it has been used.
    member_ = &it->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = parse_error_text(done_, e);
    return false;
  }

  std::string& error() { return error_; }
  bool done() const { return done_; }

 private:
  Json* slot() {
    if (open_.empty()) return &doc_.root;
    Json& top = *open_.back();
    if (top.is_array()) {
      auto& a = *top.get_ptr<Json::array_t*>();
      // Growing the array may move its earlier elements, but those are closed. Only the innermost
      // container grows, so the pointers in open_ stay valid.
      a.emplace_back();
      return &a.back();
    }
    return member_;
  }

  bool place(Json&& v) {
    *slot() = std::move(v);
    if (open_.empty()) done_ = true;
    return true;
  }

  bool open(Json::value_t t) {
    // Checked before the push, so exactly kMaxNesting containers may be open at once and the next
    // one fails.
    if (static_cast<int>(open_.size()) >= kMaxNesting) {
      error_ = "recursion limit exceeded";
      return false;
    }
    Json* s = slot();
    *s = Json(t);
    open_.push_back(s);
    return true;
  }

  bool close() {
    open_.pop_back();
    if (open_.empty()) done_ = true;
    return true;
  }

  Document& doc_;
  std::vector<Json*> open_;
  Json* member_ = nullptr;
  bool done_ = false;
  std::string error_;
};

Expected<Document> parse_document(std::string_view text) {
  Document doc;
  DocumentBuilder builder(doc);
  bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &builder,
                            nlohmann::detail::input_format_t::json, /*strict=*/true,
                            /*ignore_comments=*/false);
  if (!ok) {
    if (builder.error().empty()) builder.error() = "invalid JSON";
    return unexpected(std::move(builder.error()));
  }
  // The duplicate entries hold addresses of the objects' own maps, which stay put when the Json
  // around them is moved.
  return doc;
}

namespace {

// SAX handler of parse_streaming: the elements of the streamed array each go to a builder
// of their own and are handed over when complete; every other event goes to the builder
// of the rest. The nesting is counted over the whole text.
class StreamingBuilder {
 public:
  // The path and both callbacks are held by reference and must outlive the parse.
  StreamingBuilder(std::span<const std::string_view> path, const std::function<void()>& on_array,
                   const std::function<bool(Json&&)>& on_element)
      : path_(path), on_array_(on_array), on_element_(on_element), rest_builder_(rest_) {}

  bool null() { return place(Json()); }
  bool boolean(bool b) { return place(Json(b)); }
  bool number_integer(std::int64_t i) { return place(Json(i)); }
  bool number_unsigned(std::uint64_t u) { return place(Json(u)); }
  bool number_float(double d, const std::string&) { return place(Json(d)); }
  bool string(std::string& s) {
    // Directly inside the streamed array with no element open, a scalar is a whole element by
    // itself.
    if (streaming_ && !element_) return deliver(Json(std::move(s)));
    if (skipping_) return true;
    at_key_ = false;
    if (depth_ == 0) done_ = true;
    return builder().string(s);
  }
  bool binary(Json::binary_t&) { return place(Json()); }

  bool start_object(std::size_t n) { return open(false, n); }
  bool end_object() { return close(false); }
  bool start_array(std::size_t n) { return open(true, n); }
  bool end_array() { return close(true); }

  bool key(std::string& k) {
    if (skipping_) return true;
    if (element_) return element_->key(k);
    // True only for the next expected key directly in the innermost matched object. With path a,
    // b: "a" counts at depth 1, and "b" at depth 2 once "a" has opened an object. A "b" elsewhere
    // does not match.
    at_key_ = static_cast<std::size_t>(depth_) == matched_ + 1 && matched_ < path_.size() && k == path_[matched_];
    return rest_builder_.key(k);
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = parse_error_text(done_, e);
    return false;
  }

  std::string& error() { return error_; }
  Json& rest() { return rest_.root; }

 private:
  DocumentBuilder& builder() { return element_ ? *element_ : rest_builder_; }

  bool place(Json&& v) {
    if (streaming_ && !element_) return deliver(std::move(v));
    if (skipping_) return true;
    // A scalar at a path key ends the match there and is stored in the rest like any other value.
    at_key_ = false;
    if (depth_ == 0) done_ = true;
    Json copy = std::move(v);
    switch (copy.type()) {
      case Json::value_t::null: return builder().null();
      case Json::value_t::boolean: return builder().boolean(copy.get<bool>());
      case Json::value_t::number_integer: return builder().number_integer(copy.get<std::int64_t>());
      case Json::value_t::number_unsigned: return builder().number_unsigned(copy.get<std::uint64_t>());
      case Json::value_t::number_float: return builder().number_float(copy.get<double>(), {});
      default: return builder().null();
    }
  }

  // Once the callback returns false, later elements are dropped, but true is still returned so
  // that the text is parsed to its end and its errors are found.
  bool deliver(Json&& v) {
    if (keep_) keep_ = on_element_(std::move(v));
    return true;
  }

  bool open(bool array, std::size_t n) {
    // Counted here for skipped and streamed parts too, since each inner builder sees only its own
    // share of the depth.
    if (depth_ >= kMaxNesting) {
      error_ = "recursion limit exceeded";
      return false;
    }
    ++depth_;
    if (skipping_) return true;
    // A container directly inside the streamed array starts a new element. Its depth is kept so
    // that close() can tell its end from that of a container nested in it.
    if (streaming_ && !element_) {
      element_doc_ = Document{};
      element_.emplace(element_doc_);
      // With path a, b: an array as the root (depth 1) or under "a" (depth 2) is skipped, and one
      // under "b" (depth 3, the path's size plus one) is streamed.
      element_depth_ = depth_;
    } else if (array && (depth_ == 1 || at_key_) && static_cast<std::size_t>(depth_) <= path_.size()) {
      // An array where the path wants an object: kept as an empty one, its elements not
      // built (a reader of the rest refuses it by its type alone).
      at_key_ = false;
      skipping_ = true;
      skip_depth_ = depth_;
      return rest_builder_.start_array(0);
    } else if (array && at_key_ && static_cast<std::size_t>(depth_) == path_.size() + 1) {
      at_key_ = false;
      streaming_ = true;
      keep_ = true;
      // Called before the first element, and for an empty array too. If the key repeats, it is
      // called again and delivery starts anew, so a caller can discard what the earlier array
      // gave.
      on_array_();
      return rest_builder_.start_array(0);
    } else if (!array && at_key_) {
      // The object under the first path key opens at depth 2, so one key is matched.
      matched_ = static_cast<std::size_t>(depth_) - 1;
    }
    at_key_ = false;
    return array ? builder().start_array(n) : builder().start_object(n);
  }

  bool close(bool array) {
    --depth_;
    if (depth_ == 0) done_ = true;
    // Leaving a matched object takes back its key. When the object under "a" closes, depth falls
    // to 1 and matched_ from 1 to 0, so a later "b" in the root is not taken for a.b.
    if (matched_ > 0 && static_cast<std::size_t>(depth_) <= matched_) matched_ = static_cast<std::size_t>(depth_) - 1;
    if (skipping_) {
      // The skipped array's own end is the first to bring the depth below skip_depth_; ends nested
      // in it change nothing.
      if (depth_ >= skip_depth_) return true;
      skipping_ = false;
      return rest_builder_.end_array();
    }
    if (element_) {
      bool ok = array ? element_->end_array() : element_->end_object();
      // depth_ is already lowered, so this is the element's own end. The builder goes first, then
      // the finished value is moved out.
      if (depth_ + 1 == element_depth_) {
        element_.reset();
        return ok && deliver(std::move(element_doc_.root));
      }
      return ok;
    }
    // The array opened at the path's size plus one, so after the decrement its end shows the size
    // itself.
    if (streaming_ && static_cast<std::size_t>(depth_) == path_.size()) {
      streaming_ = false;
      return rest_builder_.end_array();
    }
    return array ? rest_builder_.end_array() : rest_builder_.end_object();
  }

  std::span<const std::string_view> path_;
  const std::function<void()>& on_array_;
  const std::function<bool(Json&&)>& on_element_;
  Document rest_;
  DocumentBuilder rest_builder_;
  Document element_doc_;
  std::optional<DocumentBuilder> element_;
  int element_depth_ = 0;
  int skip_depth_ = 0;
  int depth_ = 0;
  // How many keys of the path the open objects match.
  std::size_t matched_ = 0;
  bool at_key_ = false;
  bool streaming_ = false;
  bool keep_ = true;
  bool skipping_ = false;
  bool done_ = false;
  std::string error_;
};

}  // namespace

// Elements are handed over while parsing runs, so a caller may have received some before an error
// comes back. On success the result is the rest, with an empty array in the streamed one's place.
Expected<Json> parse_streaming(std::string_view text, std::span<const std::string_view> path,
                               const std::function<void()>& on_array, const std::function<bool(Json&&)>& on_element) {
  StreamingBuilder builder(path, on_array, on_element);
  bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &builder,
                            nlohmann::detail::input_format_t::json, /*strict=*/true,
                            /*ignore_comments=*/false);
  if (!ok) {
    if (builder.error().empty()) builder.error() = "invalid JSON";
    return unexpected(std::move(builder.error()));
  }
  return std::move(builder.rest());
}

namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// From the opening quote at `i`: the position after the closing one, or npos. Each byte
// is looked at once, most of them in bulk by memchr: the quote found stays the one to stop
// at until an escape takes it, so a string of escapes is not searched again to its end
// after each of them.
std::size_t skip_string(std::string_view t, std::size_t i) {
  const char* const begin = t.data();
  const std::size_t end = t.size();
  std::size_t p = i + 1;
  std::size_t quote = std::string_view::npos;  // the first quote at or after p, once found
  // In "a\"b" with its quotes, the first quote found is at 3 and the backslash at 2. p becomes 4,
  // past that quote, so the next search finds the one at 5 and 6 is returned.
  while (p < end) {
    if (quote == std::string_view::npos || quote < p) {
      const auto* q = static_cast<const char*>(std::memchr(begin + p, '"', end - p));
      if (!q) break;
      quote = static_cast<std::size_t>(q - begin);
    }
    // The next escape is mostly near the last one: a few bytes are looked at by hand
    // before memchr, whose call costs more than it saves over a short stretch.
    std::size_t escape = p;
    const std::size_t near = std::min(quote, p + 16);
    while (escape < near && begin[escape] != '\\') ++escape;
    if (escape == near) {
      if (near == quote) return quote + 1;
      const auto* e = static_cast<const char*>(std::memchr(begin + near, '\\', quote - near));
      if (!e) return quote + 1;
      escape = static_cast<std::size_t>(e - begin);
    }
    // This may step past the end when the text stops after a backslash; the loop then ends and
    // npos is returned.
    p = escape + 2;  // the escaped character, a quote or not
  }
  return std::string_view::npos;
}

// From the first character of a value at `i`: the position after it, or npos.
std::size_t skip_value(std::string_view t, std::size_t i) {
  if (i >= t.size()) return std::string_view::npos;
  if (t[i] == '"') return skip_string(t, i);
  // Both bracket kinds share one count, and strings are skipped whole so that brackets inside them
  // do not count. This finds where a value ends, not whether it is valid.
  if (t[i] == '{' || t[i] == '[') {
    std::size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = skip_string(t, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !json_space(t[i])) ++i;
  // A scalar ends before a delimiter or at the end of the text. If a delimiter stands at the
  // start, the position comes back unchanged, which walk_members takes as a missing value.
  return i;
}

std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size() && json_space(t[i])) ++i;
  return i;
}

}  // namespace

std::optional<std::string_view> member_text(std::string_view t, std::string_view key) {
  std::optional<std::string_view> found;
  // An absent key and a text that could not be walked both give nullopt.
  if (!member_texts(t, std::span(&key, 1), std::span(&found, 1))) return std::nullopt;
  return found;
}

namespace {
// The most text one byte of a decoded string takes (`\u0001`).
constexpr std::size_t kMaxTextPerByte = 6;

// Walks the top-level members of one object and returns false where its structure breaks. It may
// have filled part of found by then; member_texts clears that.
bool walk_members(std::string_view t, std::span<const std::string_view> keys,
                  std::span<std::optional<std::string_view>> found) {
  std::size_t longest = 0;
  for (auto k : keys) longest = std::max(longest, k.size());
  std::size_t i = skip_space(t, 0);
  if (i >= t.size() || t[i] != '{') return false;
  i = skip_space(t, i + 1);
  if (i < t.size() && t[i] == '}') return true;
  for (;;) {
    if (i >= t.size() || t[i] != '"') return false;
    const std::size_t key_end = skip_string(t, i);
    if (key_end == std::string_view::npos) return false;
    // key_end is past the closing quote: for "ab" at 0 it is 4, and the two characters from 1 are
    // taken.
    std::string_view raw = t.substr(i + 1, key_end - i - 2);
    std::optional<std::string> decoded;
    // A key whose text is longer than six times the longest wanted key cannot decode to
    // one of them, and is not decoded.
    if (raw.size() <= kMaxTextPerByte * longest && raw.find('\\') != std::string_view::npos) {
      // The quotes are included, so the key parses as a JSON string of its own.
      auto d = parse(t.substr(i, key_end - i));
      if (d && d->is_string()) decoded = d->get_ref<const std::string&>();
    }
    i = skip_space(t, key_end);
    if (i >= t.size() || t[i] != ':') return false;
    i = skip_space(t, i + 1);
    const std::size_t value_end = skip_value(t, i);
    if (value_end == std::string_view::npos || value_end == i) return false;
    for (std::size_t k = 0; k < keys.size() && k < found.size(); ++k) {
      // No early exit: a later member of the same name overwrites the earlier one, the same rule
      // parse_document follows. The view is raw text, so a string keeps its quotes and escapes.
      if (raw == keys[k] || (decoded && *decoded == keys[k])) found[k] = t.substr(i, value_end - i);
    }
    i = skip_space(t, value_end);
    if (i >= t.size()) return false;
    // Text after the closing brace is not looked at.
    if (t[i] == '}') return true;
    if (t[i] != ',') return false;
    i = skip_space(t, i + 1);
  }
}
}  // namespace

bool member_texts(std::string_view t, std::span<const std::string_view> keys,
                  std::span<std::optional<std::string_view>> found) {
  // Cleared up front so that a key not met reads as absent, whatever the caller left there.
  for (auto& f : found) f.reset();
  if (walk_members(t, keys, found)) return true;
  for (auto& f : found) f.reset();
  return false;
}

// For callers that need only the value: the notes on repeated keys are dropped with the document.
Expected<Json> parse(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return unexpected(std::move(doc.error()));
  return std::move(doc->root);
}

Json Input::take() const {
  // An owned value is moved out although the method is const, so it can be taken once. Otherwise
  // the caller gets a copy and the source stays whole.
  if (owned_) return std::move(const_cast<Json&>(*v_));
  return *v_;
}

std::string Input::take_string() const {
  // The value must be a string; get_ref throws on another type.
  if (owned_) return std::move(const_cast<Json&>(*v_).get_ref<std::string&>());
  return v_->get_ref<const std::string&>();
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      // dump() keeps the fraction, so 1.0 reads "1.0" and not like an integer.
      return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string:
      // Only the kind is named, so the string's content stays out of the message.
      return "a string";
    case Json::value_t::array:
      return "a sequence";
    case Json::value_t::object:
      return "a map";
    default:
      return "a value";
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

std::string invalid_length(size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

// Two names give "`a` or `b`", three give "one of `a`, `b`, `c`". Unlike describe, this quotes the
// received text.
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string out = fmt::format("unknown variant `{}`, expected ", variant);
  if (expected.empty()) {
    out += "no variant";
  } else if (expected.size() == 1) {
    out += fmt::format("`{}`", expected[0]);
  } else if (expected.size() == 2) {
    out += fmt::format("`{}` or `{}`", expected[0], expected[1]);
  } else {
    out += "one of ";
    for (size_t i = 0; i < expected.size(); ++i) {
      if (i) out += ", ";
      out += fmt::format("`{}`", expected[i]);
    }
  }
  return out;
}

}  // namespace quorvel::core::util::json
