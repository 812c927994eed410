/*
 * Builds the application's menu bar from a static table and wires it to GActions. install_menu
 * first registers the actions on the application, then turns the table from menu_model into GMenu
 * sections whose items name those actions with the "app." prefix. Custom items share one "menu"
 * action that receives the item's id as its target; the editing commands share "edit" in the same
 * way, and the other predefined items with a Linux action have one each. All of them reach the
 * caller's callbacks through a single Handlers object owned by the application.
 */
#include "main/menu.hpp"

#include <memory>

namespace quorvel::app::shell {

namespace {

MenuItem pre(Predefined p) { return MenuItem{p, {}, {}, {}}; }
// The empty first member marks the item as custom; install_menu and custom_item_ids tell the two
// kinds apart by it.
MenuItem custom(std::string_view label, std::string_view id, std::string_view accel = {}) {
  return MenuItem{std::nullopt, id, label, accel};
}

// Linux names and actions of the predefined items; Services, Hide Others and Show All
// have no counterpart here and are left out of the built menu.
struct PredefinedInfo {
  const char* label;
  const char* action;  // "" when the platform has none
};

PredefinedInfo info(Predefined p) {
  switch (p) {
    case Predefined::about: return {"About Quorvel", "app.about"};
    case Predefined::services: return {"Services", ""};
    case Predefined::hide: return {"Hide Quorvel", "app.hide"};
    case Predefined::hide_others: return {"Hide Others", ""};
    case Predefined::show_all: return {"Show All", ""};
    case Predefined::quit: return {"Quit Quorvel", "app.quit"};
    // The part after "::" is the target in GLib's detailed action names: this activates "edit"
    // with the string "Undo". The text is what the edit callback receives, so the two must agree.
    case Predefined::undo: return {"Undo", "app.edit::Undo"};
    case Predefined::redo: return {"Redo", "app.edit::Redo"};
    case Predefined::cut: return {"Cut", "app.edit::Cut"};
    case Predefined::copy: return {"Copy", "app.edit::Copy"};
    case Predefined::paste: return {"Paste", "app.edit::Paste"};
    case Predefined::select_all: return {"Select All", "app.edit::SelectAll"};
    case Predefined::close_window: return {"Close Window", "app.close-window"};
    case Predefined::minimize: return {"Minimize", "app.minimize"};
    case Predefined::maximize: return {"Maximize", "app.maximize"};
    case Predefined::fullscreen: return {"Toggle Full Screen", "app.fullscreen"};
    case Predefined::separator: return {"", ""};
  }
  // A value outside the cases gets an empty action too, and install_menu leaves such items out.
  return {"", ""};
}

struct Handlers {
  std::function<void(std::string_view)> on_custom;
  PredefinedActions predefined;
};

using ActionMember = std::function<void()> PredefinedActions::*;
// Pairs the shared handlers with the callback one action runs, so a single captureless lambda can
// serve all the parameterless actions.
struct SimpleBinding {
  Handlers* handlers;
  ActionMember member;
};

void add_action(GActionMap* map, const char* name, const GVariantType* param, GCallback cb, Handlers* h) {
  GSimpleAction* a = g_simple_action_new(name, param);
  g_signal_connect(a, "activate", cb, h);
  g_action_map_add_action(map, G_ACTION(a));
  // The map holds its own reference, so this drops the one from g_simple_action_new.
  g_object_unref(a);
}

// Calling an empty std::function throws, so an action the caller left unset does nothing instead.
void run(const std::function<void()>& f) {
  if (f) f();
}

}  // namespace

const std::vector<Submenu>& menu_model() {
  using P = Predefined;
  // Made on the first call and then shared, so the returned reference stays valid until the
  // program ends.
  static const std::vector<Submenu> model = {
      {"Quorvel",
       {pre(P::about), pre(P::separator), pre(P::services), pre(P::separator), pre(P::hide), pre(P::hide_others),
        pre(P::show_all), pre(P::separator), pre(P::quit)}},
      {"File",
       {custom("새 연결", "new_connection", "CmdOrCtrl+Shift+N"), custom("프로필 관리", "manage_profiles", "CmdOrCtrl+Shift+E"),
        pre(P::separator), custom("설정", "open_settings", "CmdOrCtrl+,"), pre(P::separator), pre(P::close_window)}},
      {"Edit",
       {pre(P::undo), pre(P::redo), pre(P::separator), pre(P::cut), pre(P::copy), pre(P::paste), pre(P::select_all)}},
      {"View",
       {custom("좌측 사이드바", "toggle_left_sidebar", "CmdOrCtrl+B"),
        custom("우측 사이드바", "toggle_right_sidebar", "CmdOrCtrl+Alt+B"), pre(P::separator),
        custom("명령 팔레트", "command_palette", "CmdOrCtrl+Shift+P"), pre(P::separator), pre(P::fullscreen)}},
      {"Terminal",
       {custom("스크린샷", "screenshot", "CmdOrCtrl+Shift+S"), custom("포트 포워딩", "port_forward", "CmdOrCtrl+Shift+F"),
        custom("파일 다운로드", "file_download", "CmdOrCtrl+Shift+D")}},
      {"Window", {pre(P::minimize), pre(P::maximize), pre(P::separator), pre(P::close_window)}},
      {"Help", {custom("단축키 보기", "show_shortcuts"), pre(P::separator), custom("정보", "show_about")}},
  };
  return model;
}

std::vector<std::string> custom_item_ids() {
  std::vector<std::string> ids;
  for (const auto& sub : menu_model()) {
    for (const auto& item : sub.items) {
      // Separators count as predefined and are left out with the rest; the ids come in menu order.
      if (!item.predefined) ids.emplace_back(item.id);
    }
  }
  return ids;
}

std::optional<std::string> install_menu(GtkApplication* app, std::function<void(std::string_view)> on_custom,
                                        PredefinedActions predefined) {
  // Lives as long as the application (the actions point at it).
  auto* h = new Handlers{std::move(on_custom), std::move(predefined)};
  // Attached before anything can fail, so the early return below does not leak it. A second call
  // would replace the data under this key and free the old Handlers, while the actions added next
  // replace the old ones by name.
  g_object_set_data_full(G_OBJECT(app), "quorvel-menu-handlers", h,
                         [](gpointer p) { delete static_cast<Handlers*>(p); });
  auto* map = G_ACTION_MAP(app);
  add_action(map, "menu", G_VARIANT_TYPE_STRING,
             G_CALLBACK(+[](GSimpleAction*, GVariant* p, gpointer d) {
               auto* hh = static_cast<Handlers*>(d);
               // The action is declared with a string parameter, so p holds a string. The callback
               // gets a view into p and must copy the text to keep it beyond the call.
               if (hh->on_custom) hh->on_custom(g_variant_get_string(p, nullptr));
             }),
             h);
  add_action(map, "edit", G_VARIANT_TYPE_STRING,
             G_CALLBACK(+[](GSimpleAction*, GVariant* p, gpointer d) {
               auto* hh = static_cast<Handlers*>(d);
               if (hh->predefined.edit) hh->predefined.edit(g_variant_get_string(p, nullptr));
             }),
             h);
  struct Simple {
    const char* name;
    ActionMember member;
  };
  for (const Simple& s : {Simple{"about", &PredefinedActions::about}, Simple{"hide", &PredefinedActions::hide},
                          Simple{"quit", &PredefinedActions::quit},
                          Simple{"close-window", &PredefinedActions::close_window},
                          Simple{"minimize", &PredefinedActions::minimize},
                          Simple{"maximize", &PredefinedActions::maximize},
                          Simple{"fullscreen", &PredefinedActions::fullscreen}}) {
    GSimpleAction* a = g_simple_action_new(s.name, nullptr);
    // Each connection owns its SimpleBinding and frees it with the closure; the Handlers it points
    // to stays with the application.
    g_signal_connect_data(a, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
                            auto* b = static_cast<SimpleBinding*>(d);
                            run(b->handlers->predefined.*(b->member));
                          }),
                          new SimpleBinding{h, s.member},
                          [](gpointer d, GClosure*) { delete static_cast<SimpleBinding*>(d); }, GConnectFlags(0));
    g_action_map_add_action(map, G_ACTION(a));
    g_object_unref(a);
  }

  GMenu* bar = g_menu_new();
  for (const auto& sub : menu_model()) {
    GMenu* menu = g_menu_new();
    GMenu* section = g_menu_new();
    // Ends the section being built. An empty one is not appended, so no stray divider shows, and a
    // new one takes its place either way, so one section is still held after the last flush and
    // must be released.
    auto flush = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
      g_object_unref(section);
      section = g_menu_new();
    };
    for (const auto& item : sub.items) {
      if (item.predefined == Predefined::separator) {
        flush();
        continue;
      }
      GMenuItem* mi = nullptr;
      if (item.predefined) {
        const auto pi = info(*item.predefined);
        // Skipping can empty a section. In the first submenu Services stands alone between two
        // separators, so its section vanishes and three remain: About, Hide and Quit.
        if (pi.action[0] == '\0') continue;
        mi = g_menu_item_new(pi.label, pi.action);
      } else {
        if (item.id.empty() || item.label.empty()) {
          // The actions are registered by now but no menu bar has been set; the objects still held
          // are released before the error is returned.
          flush();
          g_object_unref(section);
          g_object_unref(menu);
          g_object_unref(bar);
          return std::string("menu item without id or label in ") + std::string(sub.label);
        }
        const std::string label(item.label);
        const std::string id(item.id);
        mi = g_menu_item_new(label.c_str(), nullptr);
        // The new variant's reference is floating and the menu item takes it over, so it needs no
        // release here.
        g_menu_item_set_action_and_target_value(mi, "app.menu", g_variant_new_string(id.c_str()));
        // Shown next to the item only; deliberately not installed as a key binding.
        if (!item.accelerator.empty()) {
          const std::string accel(item.accelerator);
          g_menu_item_set_attribute(mi, "quorvel-accelerator", "s", accel.c_str());
        }
      }
      g_menu_append_item(section, mi);
      g_object_unref(mi);
    }
    // No separator follows the last group, so without this call items such as Quit would be
    // missing.
    flush();
    g_object_unref(section);
    const std::string label(sub.label);
    g_menu_append_submenu(bar, label.c_str(), G_MENU_MODEL(menu));
    g_object_unref(menu);
  }
  // Set only once every submenu is complete, so a failed build leaves the application's menu bar
  // as it was.
  gtk_application_set_menubar(app, G_MENU_MODEL(bar));
  g_object_unref(bar);
  return std::nullopt;
}

}  // namespace quorvel::app::shell
