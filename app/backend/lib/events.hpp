#pragma once
// How command bodies send page events. The desktop shell delivers them to its web views,
// the test host writes them to stdout.
//
// Thread-safety: implementations may be called from any thread, never block on the UI
// and never fail the caller (an event that cannot be delivered is dropped, as the page
// would never see it anyway). Call them with no lock held.
#include "lib/raw_json.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::app {

// A session's output bytes, shared with the event that carried them: never copied on
// the way to the page.
using OutputBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// {"data":[n,...],"session_id":"..."}: the "session:output" payload as JSON, written
// directly (one pass over the bytes, no value per byte).
std::string output_payload(std::string_view session_id, std::span<const std::uint8_t> data);
// Appends the bytes as a JSON array of numbers.
void append_byte_array(std::string& out, std::span<const std::uint8_t> data);

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;

  // To every window's page.
  virtual void emit_all(std::string_view event, RawJson payload) = 0;
  // To the page of the window with this label; no such window: dropped.
  virtual void emit_to(std::string_view window, std::string_view event, RawJson payload) = 0;
  // A session's terminal output as "session:output", to every window's page. `consumed`
  // is held until every page that got the bytes has taken them in (its terminal parsed
  // them, or nothing there shows that session) and then dropped: the sender counts its
  // bytes in flight by it. By default the payload goes as JSON through emit_all.
  virtual void emit_output(std::string_view session_id, OutputBytes bytes, std::shared_ptr<const void> consumed);
};

}  // namespace quorvel::app
