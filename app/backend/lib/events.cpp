#include "lib/events.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstring>

namespace quorvel::app {

namespace {

// "0," .. "255,": each entry's text and its length.
struct ByteTable {
  std::array<std::array<char, 4>, 256> text{};
  std::array<std::uint8_t, 256> size{};
  ByteTable() {
    for (int b = 0; b < 256; ++b) {
      auto s = std::to_string(b) + ",";
      std::memcpy(text[b].data(), s.data(), s.size());
      size[b] = static_cast<std::uint8_t>(s.size());
    }
  }
};
const ByteTable kByteTexts;

}  // namespace

void append_byte_array(std::string& out, std::span<const std::uint8_t> data) {
  const std::size_t start = out.size();
  out.resize(start + 2 + 4 * data.size());
  char* p = out.data() + start;
  *p++ = '[';
  for (std::uint8_t b : data) {
    std::memcpy(p, kByteTexts.text[b].data(), 4);  // the slack of 4 per byte makes this safe
    p += kByteTexts.size[b];
  }
  if (!data.empty()) --p;  // the last comma
  *p++ = ']';
  out.resize(static_cast<std::size_t>(p - out.data()));
}

std::string output_payload(std::string_view session_id, std::span<const std::uint8_t> data) {
  using Json = nlohmann::json;
  std::string out;
  const std::string id = Json(std::string(session_id)).dump(-1, ' ', false, Json::error_handler_t::replace);
  out.reserve(4 * data.size() + id.size() + 32);
  out += R"({"data":)";
  append_byte_array(out, data);
  out += R"(,"session_id":)";
  out += id;
  out += '}';
  return out;
}

void EventEmitter::emit_output(std::string_view session_id, OutputBytes bytes, std::shared_ptr<const void>) {
  emit_all("session:output", RawJson{output_payload(session_id, *bytes)});
}

}  // namespace quorvel::app
