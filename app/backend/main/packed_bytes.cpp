/*
 * Finds the byte array in one forward pass and copies the text on either side of it unchanged,
 * without building a JSON tree. A single cursor moves through the payload, and its position just
 * before and just after the array gives the two cuts. Whatever the scanner cannot follow ends the
 * split with no result.
 */
#include "main/packed_bytes.hpp"

#include <utility>

namespace quorvel::app::shell {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  std::size_t pos() const { return i_; }
  bool done() const { return i_ == s_.size(); }
  void skip_space() {
    while (i_ < s_.size() && is_space(s_[i_])) ++i_;
  }
  bool take(char c) {
    skip_space();
    if (i_ == s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // A string's raw text between its quotes (escapes left as written).
  std::optional<std::string_view> string() {
    if (!take('"')) return std::nullopt;
    const std::size_t start = i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') return s_.substr(start, i_++ - start);
      // A backslash takes the next character along, so an escaped quote does not end the string.
      // If the backslash is the last character, the cursor lands past the end, so a failed string
      // must end the scan.
      i_ += c == '\\' ? 2 : 1;
    }
    return std::nullopt;
  }
  // Any value, passed over; its shape is left to the page's parser.
  bool skip_value() {
    skip_space();
    if (i_ == s_.size()) return false;
    if (s_[i_] == '"') return string().has_value();
    if (s_[i_] != '[' && s_[i_] != '{') {
      while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']') ++i_;
      return true;
    }
    // Both bracket kinds share one count and are not matched against each other; strings are
    // passed whole, so brackets inside them do not count.
    std::size_t depth = 0;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        if (!string()) return false;
        continue;
      }
      ++i_;
      if (c == '[' || c == '{') ++depth;
      if ((c == ']' || c == '}') && --depth == 0) return true;
    }
    return false;
  }
  // [n, ...] with every n an integer 0-255 in JSON's own spelling.
  bool byte_array(std::string& out) {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      skip_space();
      const std::size_t start = i_;
      // At most four digits are read, which keeps v small: "1000" is refused by length, "256" by
      // value and "07" by its leading zero.
      unsigned v = 0;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9' && i_ - start < 4) v = v * 10 + (s_[i_++] - '0');
      const std::size_t digits = i_ - start;
      if (digits == 0 || digits > 3 || v > 255 || (digits > 1 && s_[start] == '0')) return false;
      out.push_back(static_cast<char>(v));
    } while (take(','));
    return take(']');
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<SplitBytes> split_data_bytes(std::string_view payload) {
  Scanner in(payload);
  if (!in.take('{')) return std::nullopt;
  std::string bytes;
  std::size_t from = 0, to = 0;
  bool found = false;
  if (!in.take('}')) {
    do {
      const auto key = in.string();
      if (!key || !in.take(':')) return std::nullopt;
      if (*key != "data") {
        if (!in.skip_value()) return std::nullopt;
        // Goes on to the loop's condition, which takes the comma.
        continue;
      }
      if (found) return std::nullopt;  // the page's parser would keep the last one
      in.skip_space();
      from = in.pos();
      bytes.reserve(payload.size() / 3);
      if (!in.byte_array(bytes)) return std::nullopt;
      to = in.pos();
      found = true;
    } while (in.take(','));
    if (!in.take('}')) return std::nullopt;
  }
  in.skip_space();
  if (!found || !in.done()) return std::nullopt;
  // {"id":1,"data":[1,2]} splits into {"id":1,"data": and the bytes 1 and 2 and the closing }.
  return SplitBytes{std::string(payload.substr(0, from)), std::move(bytes), std::string(payload.substr(to))};
}

}  // namespace quorvel::app::shell
