#pragma once
// The faster form of byte arrays inside the binding. Event payloads carry bytes as JSON
// arrays of numbers, which cost about four characters a byte to carry into the page and
// to parse there; the shell sends the top-level "data" array as Base64 instead and the
// page's binding hands those bytes to the handlers as a Uint8Array.
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::app::shell {

// `payload` with its top-level "data" member, an array of integers 0-255 written as
// JSON writes them, in three parts: the text before the value, those bytes, and the
// text after it (the bytes travel beside the JSON, as Base64, so the page parses only
// the short rest). None when the payload is not an object with exactly one such
// member: it then travels as it stands.
struct SplitBytes {
  std::string head;
  std::string bytes;
  std::string tail;
};
std::optional<SplitBytes> split_data_bytes(std::string_view payload);

}  // namespace quorvel::app::shell
