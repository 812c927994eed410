/*
 * Keeps the register of page events and writes the session output payload straight into text. Each
 * listed EventType adds its own address to a shared, mutex-guarded list when constructed;
 * event_types copies and sorts that list, and describe_events turns it into JSON. Output takes its
 * own path: emit_output calls output_payload, which has append_byte_array fill in the numbers from
 * a prepared table.
 */
#include "lib/events.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace quorvel::app {

namespace {

// "0," .. "255,": each entry's text and its length.
struct ByteTable {
  std::array<std::array<char, 4>, 256> text{};
  std::array<std::uint8_t, 256> size{};
  ByteTable() {
    for (int b = 0; b < 256; ++b) {
      auto s = std::to_string(b) + ",";
      // The longest entry, "255,", fills the four chars exactly; no terminator is stored.
      std::memcpy(text[b].data(), s.data(), s.size());
      size[b] = static_cast<std::uint8_t>(s.size());
    }
  }
};
const ByteTable kByteTexts;

struct EventList {
  std::mutex m;
  std::vector<const EventType*> types;
};
EventList& event_list() {
  // Built on first use, so event definitions in other source files can register whatever the order
  // of static initialisation.
  static EventList list;
  return list;
}

}  // namespace

EventType::EventType(std::string_view name, shape::Shape (*payload)()) : name_(name), payload_(payload) {
  auto& list = event_list();
  std::lock_guard lock(list.m);
  // The list holds the bare address, so a listed event must stay in place and outlive every
  // reader.
  list.types.push_back(this);
}

EventType::EventType(Unlisted, std::string name)
    : name_(std::move(name)), payload_([] { return shape::any(); }), listed_(false) {}

std::vector<const EventType*> event_types() {
  auto& list = event_list();
  std::vector<const EventType*> out;
  {
    std::lock_guard lock(list.m);
    out = list.types;
  }
  // Sorting puts equal names side by side, which lets the loop below find a duplicate by comparing
  // neighbours only.
  std::sort(out.begin(), out.end(), [](const EventType* a, const EventType* b) { return a->name() < b->name(); });
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i]->name() == out[i - 1]->name()) {
      throw std::logic_error("event defined twice: " + std::string(out[i]->name()));
    }
  }
  return out;
}

nlohmann::ordered_json describe_events() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const EventType* e : event_types()) {
    out.push_back({{"name", std::string(e->name())}, {"payload", e->payload()}});
  }
  return out;
}

// The bytes reach the page as a Uint8Array; on the wire they are numbers 0-255.
const EventType kSessionOutputEvent{"session:output", [] {
                                      using namespace shape;
                                      return record({field("data", bytes()), field("session_id", string())});
                                    }};

void append_byte_array(std::string& out, std::span<const std::uint8_t> data) {
  const std::size_t start = out.size();
  // Sized for the worst case, then trimmed. Bytes 7 and 255 reserve 10 chars, "[7,255]" uses 7,
  // and the final resize cuts the rest.
  out.resize(start + 2 + 4 * data.size());
  char* p = out.data() + start;
  *p++ = '[';
  for (std::uint8_t b : data) {
    std::memcpy(p, kByteTexts.text[b].data(), 4);  // the slack of 4 per byte makes this safe
    p += kByteTexts.size[b];
  }
  // Without the test, an empty input would step back onto the "[" and overwrite it.
  if (!data.empty()) --p;  // the last comma
  *p++ = ']';
  out.resize(static_cast<std::size_t>(p - out.data()));
}

std::string output_payload(std::string_view session_id, std::span<const std::uint8_t> data) {
  using Json = nlohmann::json;
  std::string out;
  // dump adds the quotes and escapes; with the replace handler, invalid UTF-8 becomes U+FFFD
  // instead of throwing.
  const std::string id = Json(std::string(session_id)).dump(-1, ' ', false, Json::error_handler_t::replace);
  out.reserve(4 * data.size() + id.size() + 32);
  out += R"({"data":)";
  append_byte_array(out, data);
  out += R"(,"session_id":)";
  out += id;
  out += '}';
  return out;
}

// `bytes` must not be null. The unnamed last argument is not kept, so this version lets go of it
// once the call is over.
void EventEmitter::emit_output(std::string_view session_id, OutputBytes bytes, std::shared_ptr<const void>) {
  emit_all(kSessionOutputEvent, RawJson{output_payload(session_id, *bytes)});
}

}  // namespace quorvel::app
