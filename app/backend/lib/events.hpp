#pragma once
// How command bodies send page events. The desktop shell delivers them to its web views,
// the test host writes them to stdout.
//
// Thread-safety: implementations may be called from any thread, never block on the UI
// and never fail the caller (an event that cannot be delivered is dropped, as the page
// would never see it anyway). Call them with no lock held.
#include "lib/raw_json.hpp"

#include <string_view>

namespace quorvel::app {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;

  // To every window's page.
  virtual void emit_all(std::string_view event, RawJson payload) = 0;
  // To the page of the window with this label; no such window: dropped.
  virtual void emit_to(std::string_view window, std::string_view event, RawJson payload) = 0;
};

}  // namespace quorvel::app
