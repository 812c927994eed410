/*
 * Turns JSON events into text or into a value in memory, and replays a held value as such events.
 * Sink::value walks the value by recursion; TextWriter derives commas, line breaks and indentation
 * from its stack of open levels, while ValueWriter stores each value at the place slot() finds.
 * Keys and strings given as events are repaired first if they are not valid UTF-8. The writers do
 * not check the order of calls: each begin needs its matching end, and each object member needs a
 * key first.
 */
#include "util/json_writer.hpp"

#include "util/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "util/utf8.hpp"

namespace quorvel::core::util::json {
namespace {

// The caller must pass valid UTF-8, since bytes from 0x80 up are copied unchecked.
void append_valid(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the pending stretch that needs no escape
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Writes the pending stretch before the escape. For a"b the quote at i = 1 flushes a, run
    // becomes 2, and the append after the loop writes b.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// Whether eight bytes hold one that is not written as it is: below 0x20, '"', '\\' or
// non-ASCII (which needs the UTF-8 check).
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;
bool needs_care(std::uint64_t v) {
  // Subtracting 1 sets the top bit of a zero byte, and ~x drops bytes that had it already. A
  // borrow can also flag a 0x01 just above a real zero, which does no harm as only zero or
  // non-zero counts.
  const auto zero_byte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  // XOR turns a byte equal to the sought character into zero. For control bytes the subtraction
  // wraps: 0x1f - 0x20 gives 0xff with its top bit set, while 0x20 gives 0.
  return ((v & kHighs) | ((v - 0x20 * kOnes) & ~v & kHighs) | zero_byte(v ^ ('"' * kOnes)) |
          zero_byte(v ^ ('\\' * kOnes))) != 0;
}

// True when every byte is printable ASCII other than '"' and '\\': the common key, id or
// word, written between its quotes as it is. The last block overlaps the one before it
// (or, for a short text, is padded with a plain byte), so no byte is looked at alone.
bool plain(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  // An empty view may hold a null pointer, which must not reach memcpy.
  if (n == 0) return true;
  if (n < 8) {
    std::uint64_t v = 'a' * kOnes;
    std::memcpy(&v, p, n);
    return !needs_care(v);
  }
  std::uint64_t v;
  // For n = 20 the loop loads at 0 and 8 and the load after it at 12; for n = 8 only that last
  // load runs.
  for (size_t i = 0; i + 8 < n; i += 8) {
    std::memcpy(&v, p + i, 8);
    if (needs_care(v)) return false;
  }
  std::memcpy(&v, p + n - 8, 8);
  return !needs_care(v);
}

template <class N>
void append_number(std::string& out, N n) {
  // The longest 64-bit integers take 20 characters, so to_chars cannot run out of room and its
  // error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

std::string float_text(double d) {
  if (!std::isfinite(d)) return "null";
  // nlohmann's shortest round-trip form ("1.5", "1.0", "1e+20").
  return Json(d).dump();
}

}  // namespace

// Tries the cheapest route first. Non-ASCII text fails plain() even when nothing in it needs an
// escape, and then goes through the UTF-8 check.
void append_string(std::string& out, std::string_view s) {
  if (plain(s)) {
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    out.append(s);
    out.push_back('"');
  } else if (is_valid_utf8(s)) {
    append_valid(out, s);
  } else {
    append_valid(out, lossy_utf8(s));
  }
}

// Text that does not parse is written as null, so a key before it still gets a value.
void Sink::compact_text(std::string_view text) {
  auto v = parse(text);
  value(v ? *v : Json());
}

void Sink::value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      null();
      return;
    case Json::value_t::boolean:
      boolean(v.get<bool>());
      return;
    case Json::value_t::number_integer:
      integer(v.get<std::int64_t>());
      return;
    // Kept apart from the signed case so that values above the int64 maximum survive.
    case Json::value_t::number_unsigned:
      unsigned_integer(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      floating(v.get<double>());
      return;
    case Json::value_t::string:
      string(v.get_ref<const std::string&>());
      return;
    case Json::value_t::array:
      begin_array();
      for (const auto& e : v.get_ref<const Json::array_t&>()) value(e);
      end_array();
      return;
    case Json::value_t::object:
      begin_object();
      for (const auto& [k, e] : v.get_ref<const Json::object_t&>()) {
        key(k);
        value(e);
      }
      end_object();
      return;
    case Json::value_t::binary:
      // Never produced by the JSON reader; written as the array of its bytes.
      begin_array();
      for (auto b : v.get_binary()) unsigned_integer(b);
      end_array();
      return;
  }
}

// ---- TextWriter

void TextWriter::newline_indent() {
  out_.push_back('\n');
  out_.append(levels_.size() * 2, ' ');
}

// Runs before each key and value. In {"a":1,"b":2} the comma comes from key b; the value 2 then
// finds after_key_ set, clears it and adds no separator.
void TextWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& top = levels_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (style_ == Style::pretty) newline_indent();
}

void TextWriter::open(char c) {
  // The separator belongs to the enclosing container, so it is written before the new level is
  // pushed.
  before_value();
  out_.push_back(c);
  levels_.push_back(Level{});
}

void TextWriter::close(char c) {
  // Needs an open level. The flag is read before the pop, and the pop comes before the indent so
  // that the bracket lines up with its container's own line.
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (style_ == Style::pretty && !empty) newline_indent();
  out_.push_back(c);
}

void TextWriter::begin_object() { open('{'); }
void TextWriter::end_object() { close('}'); }
void TextWriter::begin_array() { open('['); }
void TextWriter::end_array() { close(']'); }

void TextWriter::key(std::string_view k) {
  before_value();
  append_string(out_, k);
  out_.append(style_ == Style::pretty ? ": " : ":");
  after_key_ = true;
}

void TextWriter::null() {
  before_value();
  out_.append("null");
}
void TextWriter::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}
void TextWriter::integer(std::int64_t i) {
  before_value();
  append_number(out_, i);
}
void TextWriter::unsigned_integer(std::uint64_t u) {
  before_value();
  append_number(out_, u);
}
void TextWriter::floating(double d) {
  before_value();
  out_.append(float_text(d));
}
void TextWriter::string(std::string_view s) {
  before_value();
  append_string(out_, s);
}

void TextWriter::compact_text(std::string_view text) {
  if (style_ != Style::compact) {
    Sink::compact_text(text);
    return;
  }
  // The text is not parsed here, so it must already be one compact JSON value. Pretty output has
  // to parse it to indent it.
  before_value();
  out_.append(text);
}

// ---- ValueWriter

Json& ValueWriter::slot() {
  // An array gets a new null element to assign to. In an object a repeated key finds the existing
  // member, so the later value replaces the earlier one.
  if (open_.empty()) return root_;
  Json& top = *open_.back();
  if (top.is_array()) {
    auto& a = *top.get_ptr<Json::array_t*>();
    a.emplace_back();
    return a.back();
  }
  return (*top.get_ptr<Json::object_t*>())[key_];
}

void ValueWriter::begin_object() {
  Json& s = slot();
  s = Json::object();
  // The pointer stays valid because only the innermost open container grows; its parents gain no
  // elements until it is closed.
  open_.push_back(&s);
}
void ValueWriter::key(std::string_view k) {
  if (is_valid_utf8(k)) {
    key_.assign(k);
  } else {
    key_ = lossy_utf8(k);
  }
}
void ValueWriter::end_object() { open_.pop_back(); }
void ValueWriter::begin_array() {
  Json& s = slot();
  s = Json::array();
  open_.push_back(&s);
}
void ValueWriter::end_array() { open_.pop_back(); }
void ValueWriter::null() { slot() = nullptr; }
void ValueWriter::boolean(bool b) { slot() = b; }
void ValueWriter::integer(std::int64_t i) { slot() = i; }
void ValueWriter::unsigned_integer(std::uint64_t u) { slot() = u; }
void ValueWriter::floating(double d) {
  // Stores null for NaN and infinities, so the value matches what TextWriter writes.
  if (std::isfinite(d)) {
    slot() = d;
  } else {
    slot() = nullptr;
  }
}
void ValueWriter::string(std::string_view s) {
  if (is_valid_utf8(s)) {
    slot() = std::string(s);
  } else {
    slot() = lossy_utf8(s);
  }
}
// Copies the whole subtree at once instead of replaying events, so strings inside it skip the
// UTF-8 repair.
void ValueWriter::value(const Json& v) { slot() = v; }

std::string dump(const Json& v) {
  TextWriter w;
  w.value(v);
  return w.take();
}

std::string dump_pretty(const Json& v) {
  TextWriter w(TextWriter::Style::pretty);
  w.value(v);
  return w.take();
}

}  // namespace quorvel::core::util::json
