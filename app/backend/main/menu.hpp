#pragma once
// The menu bar: seven submenus of predefined platform items and custom items whose
// activations the pages receive as "menu-event" with the item's id.
//
// On Linux the pages draw their own title bar and menus: the model is built and
// exported as the application's menu, but no accelerator is installed and no window
// shows a menu bar, so no key is taken from a focused terminal.
#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::app::shell {

enum class Predefined {
  about, services, hide, hide_others, show_all, quit,
  undo, redo, cut, copy, paste, select_all,
  close_window, minimize, maximize, fullscreen, separator,
};

struct MenuItem {
  std::optional<Predefined> predefined;  // set: a platform item
  std::string_view id;                   // custom items only
  std::string_view label;
  std::string_view accelerator;          // "" when none
};

struct Submenu {
  std::string_view label;
  std::vector<MenuItem> items;
};

// The seven submenus in order.
const std::vector<Submenu>& menu_model();

// The custom item ids in menu order.
std::vector<std::string> custom_item_ids();

// What the predefined items do; each acts on the focused window when it has one.
struct PredefinedActions {
  std::function<void()> about, hide, quit, close_window, minimize, maximize, fullscreen;
  std::function<void(std::string_view editing_command)> edit;  // "Undo", "Copy", ...
};

// Builds the menu from the model, installs the actions on `app` (custom items as
// "app.menu" with the id as parameter) and makes it the application's menu bar.
// `on_custom` runs on the main thread with the item's id. Returns the error text when
// an item cannot be built.
std::optional<std::string> install_menu(GtkApplication* app, std::function<void(std::string_view id)> on_custom,
                                        PredefinedActions predefined);

}  // namespace quorvel::app::shell
