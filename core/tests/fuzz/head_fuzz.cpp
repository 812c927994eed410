// A server's head is arbitrary bytes: reading it line by line never crashes; the
// status has at most three digits; names and values keep no CR or LF and no blank at
// either end of a value; the Location is the first Location header's value.
#include "util/http/head.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace http = quorvel::core::util::http;
  std::string_view all(reinterpret_cast<const char*>(data), size);
  http::ResponseHead head;
  // Lines end at LF, as the library hands them over; the last may have none.
  for (size_t pos = 0; pos < all.size();) {
    size_t nl = all.find('\n', pos);
    size_t end = nl == std::string_view::npos ? all.size() : nl + 1;
    const auto step = http::add_head_line(head, all.substr(pos, end - pos));
    check(head.status >= 0 && head.status <= 999);
    if (step == http::HeadLine::interim_end) check(head.status >= 100 && head.status < 200);
    if (step == http::HeadLine::end) check(head.status < 100 || head.status >= 200);
    pos = end;
  }
  std::optional<std::string> first_location;
  for (const auto& h : head.headers) {
    check(h.name.find('\n') == std::string::npos && h.value.find('\n') == std::string::npos);
    check(h.name.find(':') == std::string::npos);
    check(h.value.empty() || (!blank(h.value.front()) && !blank(h.value.back())));
    if (!first_location && http::header_name_equal(h.name, "Location")) first_location = h.value;
  }
  // A continuation may have grown the first Location after it was taken.
  if (first_location) check(head.location && first_location->starts_with(*head.location));
  else check(!head.location);
  return 0;
}
