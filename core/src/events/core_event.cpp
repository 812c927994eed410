/*
 * Checks at compile time that each event's tag equals its place in the variant, and finds an
 * event's session id as a pointer into the event, valid only while that event lives unchanged.
 */
#include "events/core_event.hpp"

namespace quorvel::core::events {

namespace {

template <class V, std::size_t I = 0>
constexpr bool tags_match() {
  if constexpr (I == std::variant_size_v<V>) {
    return true;
  } else {
    return std::variant_alternative_t<I, V>::tag == I && tags_match<V, I + 1>();
  }
}
static_assert(std::variant_size_v<CoreEvent::Variant> == 21);
static_assert(tags_match<CoreEvent::Variant>(), "each variant's tag is its index");

}  // namespace

const std::string* CoreEvent::session_id() const noexcept {
  return std::visit(
      [](const auto& e) -> const std::string* {
        using E = std::decay_t<decltype(e)>;
        // These two hold an optional id, so they must be caught first; the next branch would match
        // them too.
        if constexpr (std::is_same_v<E, McpToolCalled> || std::is_same_v<E, McpToolResult>) {
          return e.session_id ? &*e.session_id : nullptr;
        } else if constexpr (requires { e.session_id; }) {
          return &e.session_id;
        } else {
          return nullptr;
        }
      },
      value);
}

}  // namespace quorvel::core::events
