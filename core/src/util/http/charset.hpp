#pragma once
// Text of an HTTP body: decoded by the charset parameter of its Content-Type, with the
// labels of the WHATWG Encoding Standard. A byte-order mark at the start of the body
// overrides the label and is removed; no label, or one that names no known
// encoding, means UTF-8. Undecodable bytes become U+FFFD. Pure; thread-safe.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core::util::http {

// The value of the charset parameter of a Content-Type value (quotes removed), if any.
std::optional<std::string> charset_parameter(std::string_view content_type);

// The canonical WHATWG name of the encoding a label names ("euc-kr" -> "EUC-KR",
// "latin1" -> "windows-1252"); labels match without case and surrounding white space.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The body as UTF-8 text, decoded as described above.
std::string decode_text(std::string_view body, std::string_view content_type);

// The body decoded with one named WHATWG encoding (after BOM sniffing); exposed for tests.
std::string decode_with_encoding(std::string_view body, std::string_view encoding);

// The WHATWG encodings whose ICU converter cannot be opened (empty when all can); for tests.
std::vector<std::string_view> encodings_without_converter();

}  // namespace quorvel::core::util::http
