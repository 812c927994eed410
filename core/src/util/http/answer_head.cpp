#include "util/http/answer_head.hpp"

namespace quorvel::core::util::http {

std::string answer_head_text(const boost::beast::http::response_header<>& head) {
  std::string out;
  out.reserve(256);
  // Digit by digit, as the serializer does, whatever the numbers.
  const unsigned v = head.version();
  const unsigned code = head.result_int();
  const char line[] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + v / 10), '.', static_cast<char>('0' + v % 10), ' ',
                       static_cast<char>('0' + code / 100), static_cast<char>('0' + code / 10 % 10),
                       static_cast<char>('0' + code % 10), ' '};
  out.append(line, sizeof line);
  out += head.reason();  // the standard phrase when none is set
  out += "\r\n";
  for (const auto& f : head) {
    out += f.name_string();
    out += ": ";
    out += f.value();
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace quorvel::core::util::http
