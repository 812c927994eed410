#pragma once
// A server's answer head as text, byte for byte what Beast's serializer writes: the status
// line (the reason phrase set, else the standard one), every field in its order, the
// blank line. A writer that sends head and body in one gathered write needs no serializer.
//
// Pure; safe from any thread.
#include <boost/beast/http/message.hpp>

#include <string>

namespace quorvel::core::util::http {

std::string answer_head_text(const boost::beast::http::response_header<>& head);

}  // namespace quorvel::core::util::http
