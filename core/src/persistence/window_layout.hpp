/*
 * Pairs each plain struct with a json_schema overload that ties its members to JSON keys. The
 * overloads live in the namespace of their types, so argument-dependent lookup through Tag<T> can
 * find them. A layout nests window states, which in turn nest position, size and type, so one read
 * or write of WindowLayout covers the whole tree.
 */
#pragma once
// The arrangement of all windows when it was saved (window-layout.json, and the
// argument and result of the layout commands). Plain values.
#include "util/json_record.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quorvel::core::persistence {

enum class WindowType { Main, Mini };

struct Position {
  double x = 0;
  double y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The type does not tie active_tab_id to an entry of tabs; code that uses it has to handle an id
// that is not in the list.
struct WindowState {
  std::string id;
  WindowType window_type = WindowType::Main;
  Position position;
  Size size;
  std::vector<std::string> tabs;
  std::optional<std::string> active_tab_id;
  friend bool operator==(const WindowState&, const WindowState&) = default;
};

// active_window_id is likewise a free string, not checked here against the ids in windows.
struct WindowLayout {
  std::vector<WindowState> windows;
  std::string active_window_id;
  std::string saved_at;  // as the page wrote it; kept unchanged
  friend bool operator==(const WindowLayout&, const WindowLayout&) = default;
};

// The texts follow the order of the enumerators, so a new window type needs its text at the same
// place.
inline auto json_schema(util::json::Tag<WindowType>) {
  return util::json::string_enum<WindowType>("WindowType", "Main", "Mini");
}
inline auto json_schema(util::json::Tag<Position>) {
  namespace j = util::json;
  return j::record<Position>("Position", j::required("x", &Position::x), j::required("y", &Position::y));
}
inline auto json_schema(util::json::Tag<Size>) {
  namespace j = util::json;
  return j::record<Size>("Size", j::required("width", &Size::width), j::required("height", &Size::height));
}
inline auto json_schema(util::json::Tag<WindowState>) {
  namespace j = util::json;
  // active_tab_id is the one key declared optional, matching its std::optional member.
  return j::record<WindowState>("WindowState", j::required("id", &WindowState::id),
                                j::required("window_type", &WindowState::window_type),
                                j::required("position", &WindowState::position),
                                j::required("size", &WindowState::size), j::required("tabs", &WindowState::tabs),
                                j::optional("active_tab_id", &WindowState::active_tab_id).null_when_absent());
}
inline auto json_schema(util::json::Tag<WindowLayout>) {
  namespace j = util::json;
  // Keys are part of the saved format: renaming one, or adding a required one, makes earlier files
  // fail to load, and the next save_window_layout then sets them aside.
  return j::record<WindowLayout>("WindowLayout", j::required("windows", &WindowLayout::windows),
                                 j::required("active_window_id", &WindowLayout::active_window_id),
                                 j::required("saved_at", &WindowLayout::saved_at));
}

}  // namespace quorvel::core::persistence
