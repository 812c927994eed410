#pragma once
// The faster form of byte arrays inside the binding. Event payloads carry bytes as JSON
// arrays of numbers, which cost about four characters a byte to carry into the page and
// to parse there; the shell sends the top-level "data" array as Base64 instead and the
// page's binding turns it back into the same array of numbers before any handler sees
// the payload.
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::app::shell {

// `payload` with its top-level "data" member, an array of integers 0-255 written as
// JSON writes them, replaced by a Base64 string of those bytes. None when the payload
// is not an object with exactly one such member: it then travels as it stands.
std::optional<std::string> pack_data_bytes(std::string_view payload);

// The same payload in two parts, for a transport that carries the Base64 text beside the
// JSON (the page then parses only the short rest): the payload is `head` + the value +
// `tail`.
struct SplitBytes {
  std::string head;
  std::string base64;
  std::string tail;
};
std::optional<SplitBytes> split_data_bytes(std::string_view payload);

}  // namespace quorvel::app::shell
