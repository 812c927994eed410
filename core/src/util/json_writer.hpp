#pragma once
// JSON writing: an event sink with two implementations, and text output of dynamic values.
//
// - TextWriter writes members in the order they are given (records in declared order),
//   compact ({"a":1,"b":[]}) or pretty (two-space indent, ": " after keys, [] and {}
//   for empty containers, no trailing newline).
// - ValueWriter builds a dynamic value (nlohmann::json); its objects keep keys in
//   ascending byte order whatever order they were written in.
// - dump()/dump_pretty() write a dynamic value as text. Use them instead of
//   nlohmann::json::dump(), which throws on invalid UTF-8.
//
// Strings: quotation mark and reverse solidus escaped, \b \f \n \r \t as two-character
// escapes, other characters below U+0020 as \u00xx (lower-case hex), everything else raw
// UTF-8. Text that is not valid UTF-8 is decoded lossily (U+FFFD) first, so writing
// never fails and never throws. The written text never holds a raw line break.
//
// Records are written through util/json_record.hpp; use these classes directly only for
// custom codecs. Not thread-safe (one writer per call); the free functions are.
#include <boost/container/small_vector.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core::util::json {

using Json = nlohmann::json;

// Receives one JSON value as a stream of events. Inside an object every value follows
// a key(); a container is closed by its own end_*().
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void begin_object() = 0;
  virtual void key(std::string_view k) = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void null() = 0;
  virtual void boolean(bool b) = 0;
  virtual void integer(std::int64_t i) = 0;
  virtual void unsigned_integer(std::uint64_t u) = 0;
  virtual void floating(double d) = 0;  // NaN and infinities are written as null
  virtual void string(std::string_view s) = 0;
  // A dynamic value as held (objects in ascending key order).
  virtual void value(const Json& v);
  // A value given as the compact text dump() wrote: parsed and written as value() would.
  virtual void compact_text(std::string_view text);
};

class TextWriter final : public Sink {
 public:
  enum class Style { compact, pretty };
  explicit TextWriter(Style style = Style::compact) : style_(style) {}
  // Writes after what `out` holds already (several lines into one buffer, say); take()
  // hands it all back.
  explicit TextWriter(std::string out, Style style = Style::compact) : style_(style), out_(std::move(out)) {}

  void begin_object() override;
  void key(std::string_view k) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void null() override;
  void boolean(bool b) override;
  void integer(std::int64_t i) override;
  void unsigned_integer(std::uint64_t u) override;
  void floating(double d) override;
  void string(std::string_view s) override;
  // Compact output takes the text as it is.
  void compact_text(std::string_view text) override;

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct Level {
    bool empty = true;
  };
  void before_value();
  void newline_indent();
  void open(char c);
  void close(char c);

  Style style_;
  std::string out_;
  boost::container::small_vector<Level, 8> levels_;  // no allocation for the usual depth
  bool after_key_ = false;
};

class ValueWriter final : public Sink {
 public:
  void begin_object() override;
  void key(std::string_view k) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void null() override;
  void boolean(bool b) override;
  void integer(std::int64_t i) override;
  void unsigned_integer(std::uint64_t u) override;
  void floating(double d) override;
  void string(std::string_view s) override;
  void value(const Json& v) override;

  Json take() { return std::move(root_); }

 private:
  Json& slot();

  Json root_;
  std::vector<Json*> open_;
  std::string key_;
};

// Appends `s` as a JSON string (quotes included) by the rules above.
void append_string(std::string& out, std::string_view s);

std::string dump(const Json& v);
std::string dump_pretty(const Json& v);

}  // namespace quorvel::core::util::json
