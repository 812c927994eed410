#pragma once
// The pure parts of reading a response: the lines of its head as the transfer library
// hands them over, one at a time, and what following a redirect changes in the request.
//
// Pure functions over values; safe from any thread.
#include "util/http/message.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core::util::http {

struct ResponseHeader {
  std::string name;   // as the server wrote it
  std::string value;  // raw bytes, surrounding white space removed
};

// One hop's head as far as its lines have arrived.
struct ResponseHead {
  int status = 0;  // the status line's three digits; 0 when it had none
  std::vector<ResponseHeader> headers;
  std::optional<std::string> location;  // the first Location value
};

enum class HeadLine {
  more,         // a status line or a header line: the head goes on
  interim_end,  // the blank line after a 1xx head: the real head follows
  end,          // the blank line that ends the head
};

// Adds one line, with or without its CR LF. A status line ("HTTP/…") starts the head
// afresh; a line starting with a space or tab continues the last header's value (one
// space between the parts); a line without a colon is skipped.
HeadLine add_head_line(ResponseHead& head, std::string_view line);

// The statuses a client follows: 301, 302, 303, 307 and 308.
bool is_followed_redirect(int status);

struct RedirectChange {
  // 303, and 301 or 302 after a POST: the next request is a GET without a body or its
  // Content-Type, Content-Length and Content-Encoding.
  bool to_get = false;
  // Another origin (scheme, host or port): sensitive headers, Authorization, Cookie and
  // Proxy-Authorization are not sent there.
  bool drop_credentials = false;
};
RedirectChange redirect_change(int status, Method method, bool same_origin);

}  // namespace quorvel::core::util::http
