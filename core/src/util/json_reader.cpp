#include "util/json_reader.hpp"

#include <charconv>

#include <fmt/format.h>

namespace quorvel::core::util::json {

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
    if (!inserted) {
      doc_.duplicates.entries_.emplace_back(&obj, it->first);
      doc_.duplicates.replaced_.push_back(std::move(it->second));
      it->second = Json();
    }
    member_ = &it->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (done_) {
      error_ = "trailing characters";
      return false;
    }
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without the tag.
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
      auto end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    // The parser's "; last read: '...'" quotes the input, which may hold a secret.
    if (auto tail = what.find("; last read: "); tail != std::string_view::npos) what = what.substr(0, tail);
    error_.assign(what);
    return false;
  }

  std::string& error() { return error_; }

 private:
  Json* slot() {
    if (open_.empty()) return &doc_.root;
    Json& top = *open_.back();
    if (top.is_array()) {
      auto& a = *top.get_ptr<Json::array_t*>();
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
  return doc;
}

Expected<Json> parse(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return unexpected(std::move(doc.error()));
  return std::move(doc->root);
}

Json Input::take() const {
  if (owned_) return std::move(const_cast<Json&>(*v_));
  return *v_;
}

std::string Input::take_string() const {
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
      return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string:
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
