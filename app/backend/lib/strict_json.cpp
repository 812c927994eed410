#include "lib/strict_json.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace quorvel::app::strict_json {

namespace {

using Json = nlohmann::json;
constexpr std::size_t kMaxDepth = 128;

// Checks the shape only; the value is built by a second pass once this one passed.
class Check final : public nlohmann::json_sax<Json> {
 public:
  std::string error;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (!push()) return false;
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!keys_.back().insert(k).second) {
      error = fmt::format("duplicate field `{}`", k);
      return false;
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return push(); }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  bool push() {
    if (++depth_ > kMaxDepth) {
      error = "recursion limit exceeded";
      return false;
    }
    return true;
  }

  std::size_t depth_ = 0;
  std::vector<std::set<std::string>> keys_;
};

}  // namespace

core::util::Expected<nlohmann::json, std::string> parse(std::string_view text) {
  Check check;
  if (!Json::sax_parse(text, &check)) {
    return core::util::unexpected(check.error.empty() ? std::string("invalid JSON") : check.error);
  }
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace quorvel::app::strict_json
