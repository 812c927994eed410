/*
 * Reads a response head line by line and decides what a redirect does to the next request. The
 * state between calls sits in the caller's ResponseHead, so the lines of one transfer must go to
 * the same object in order of arrival.
 */
#include "util/http/head.hpp"

#include "util/text.hpp"

namespace quorvel::core::util::http {

HeadLine add_head_line(ResponseHead& head, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // The reset drops the status, headers and location of an earlier 1xx head or redirect hop.
    head = ResponseHead{};
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      size_t i = sp + 1;
      // At most three digits after the first space count: in "HTTP/1.1 404 Not Found" sp is 8, and
      // positions 9 to 11 give 404.
      for (; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i) code = code * 10 + (line[i] - '0');
      head.status = code;
    }
  } else if (line.empty()) {
    return head.status >= 100 && head.status < 200 ? HeadLine::interim_end : HeadLine::end;
  } else if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
    // Folded lines join with one space; a blank fold adds nothing to either end.
    std::string& value = head.headers.back().value;
    if (auto more = trim_ascii(line, kBlanks); !more.empty()) {
      if (!value.empty()) value += ' ';
      value += more;
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    ResponseHeader h{std::string(line.substr(0, colon)), std::string(trim_ascii(line.substr(colon + 1), kBlanks))};
    if (header_name_equal(h.name, "Location") && !head.location) head.location = h.value;
    head.headers.push_back(std::move(h));
  }
  return HeadLine::more;
}

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

RedirectChange redirect_change(int status, Method method, bool same_origin) {
  RedirectChange c;
  // 307 and 308 keep the method and body.
  c.to_get = status == 303 || ((status == 301 || status == 302) && method == Method::post);
  c.drop_credentials = !same_origin;
  return c;
}

}  // namespace quorvel::core::util::http
