#pragma once
// How command bodies send page events. The desktop shell delivers them to its web views,
// the test host writes them to stdout.
//
// Thread-safety: implementations may be called from any thread, never block on the UI
// and never fail the caller (an event that cannot be delivered is dropped, as the page
// would never see it anyway). Call them with no lock held.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/raw_json.hpp"
#include "lib/shape.hpp"

namespace quorvel::app {

// A session's output bytes, shared with the event that carried them: never copied on
// the way to the page.
using OutputBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// {"data":[n,...],"session_id":"..."}: the "session:output" payload as JSON, written
// directly (one pass over the bytes, no value per byte).
std::string output_payload(std::string_view session_id, std::span<const std::uint8_t> data);
// Appends the bytes as a JSON array of numbers.
void append_byte_array(std::string& out, std::span<const std::uint8_t> data);

// A page event: its name and the shape of its payload, defined once for all its senders.
// Every defined event is listed (event_types()), so the page's types cover each one.
// Define them at namespace scope only: the list is built before main() and read after.
class EventType {
 public:
  EventType(std::string_view name, shape::Shape (*payload)());
  EventType(const EventType&) = delete;
  EventType& operator=(const EventType&) = delete;

  std::string_view name() const noexcept { return name_; }
  shape::Shape payload() const { return payload_(); }

  // A name that is not listed: for probes that send whatever a test asks for.
  struct Unlisted {};
  EventType(Unlisted, std::string name);
  bool listed() const noexcept { return listed_; }

 private:
  std::string name_;
  shape::Shape (*payload_)();
  bool listed_ = true;
};

// Every listed event, by name (one name defined twice is a fault of the definitions).
std::vector<const EventType*> event_types();
// [{"name":..., "payload": <shape>}] sorted by name.
nlohmann::ordered_json describe_events();

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;

  // To every window's page.
  void emit_all(const EventType& event, RawJson payload) {
    check(event, payload);
    send_all(event.name(), std::move(payload));
  }
  // To the page of the window with this label; no such window: dropped.
  void emit_to(std::string_view window, const EventType& event, RawJson payload) {
    check(event, payload);
    send_to(window, event.name(), std::move(payload));
  }
  // A session's terminal output as "session:output", to every window's page. `consumed`
  // is held until every page that got the bytes has taken them in (its terminal parsed
  // them, or nothing there shows that session) and then dropped: the sender counts its
  // bytes in flight by it. By default the payload goes as JSON through emit_all.
  virtual void emit_output(std::string_view session_id, OutputBytes bytes, std::shared_ptr<const void> consumed);

  // How an implementation delivers an event (to every page, to one window's page).
  virtual void send_all(std::string_view event, RawJson payload) = 0;
  virtual void send_to(std::string_view window, std::string_view event, RawJson payload) = 0;
  // Sees each event before it goes (the test host holds payloads to their shapes).
  virtual void check(const EventType&, const RawJson&) {}
};

// "session:output": the one event not sent through emit_all.
extern const EventType kSessionOutputEvent;

}  // namespace quorvel::app
