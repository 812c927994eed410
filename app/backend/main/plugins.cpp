/*
 * Answers the page's platform calls by looking the name up in a constant table and running the
 * handler found there on the PluginCall, which carries the window, the arguments and the ways to
 * answer. Most handlers answer before they return; dialogs and URL opening instead keep a copy of
 * the reply and use it when the user or a worker is finished. A call is served only when it is
 * both described and in the table, and plugin_binding_faults compares the two lists in both
 * directions.
 */
#include "main/plugins.hpp"

#include "lib/plugin_calls.hpp"
#include "main/bridge_script.hpp"
#include "util/blocking.hpp"
#include "util/url_opener.hpp"
#include "util/utf8.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

namespace quorvel::app::shell {

namespace {

using Json = nlohmann::json;

std::string not_available(std::string_view cmd) { return std::string(cmd) + " is not available on this platform"; }

CommandResult ok(const Json& value) { return RawJson::of(value); }

CommandResult failed(std::string text) { return core::util::unexpected(std::move(text)); }

// The parameter is a pointer to one of the 65-character arrays of Linux's utsname, so one function
// serves both the machine and the release. A failed uname gives an empty string, which the page
// receives as a normal answer.
std::string uname_field(char (utsname::*field)[65]) {
  utsname u{};
  if (::uname(&u) != 0) return {};
  return u.*field;
}

// A missing key and a value of another type both give "", so callers treat the two like an empty
// string and no type error is thrown.
std::string string_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// GTK measures in logical pixels and the page is given device pixels: 800 by 600 at scale 2 is
// answered as 1600 by 1200.
Json size_json(int w, int h, int scale) { return Json{{"height", h * scale}, {"width", w * scale}}; }

int scale_of(const PluginCall& c) { return gtk_widget_get_scale_factor(GTK_WIDGET(c.window)); }

GdkWindow* gdk_of(const PluginCall& c) { return gtk_widget_get_window(GTK_WIDGET(c.window)); }

// A window that is not realized has no GdkWindow yet and counts as having no state flag set.
GdkWindowState state_of(const PluginCall& c) {
  GdkWindow* gdk = gdk_of(c);
  return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

// A filter's extension as a glob: "*" takes every file (names without a dot too), any
// other matches the name's end in either case ("pem" takes "id.PEM").
std::string extension_pattern(const std::string& extension) {
  if (extension == "*") return "*";
  std::string glob = "*.";
  for (const char c : extension) {
    // Only ASCII letters have two cases here, so other bytes, including those of UTF-8 text, go
    // into the pattern unchanged. "pem" becomes "*.[pP][eE][mM]".
    const char lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
    if (lower == upper) {
      // These characters have a meaning in a glob; inside brackets each matches just itself.
      if (c == '*' || c == '?' || c == '[' || c == ']') {
        glob += '[';
        glob += c;
        glob += ']';
      } else {
        glob += c;
      }
    } else {
      glob += '[';
      glob += lower;
      glob += upper;
      glob += ']';
    }
  }
  return glob;
}

// The names are matched exactly, case included; anything else gives none, which the caller reports
// as an error.
std::optional<GdkWindowEdge> edge_of(const std::string& d) {
  static const std::pair<const char*, GdkWindowEdge> edges[] = {
      {"North", GDK_WINDOW_EDGE_NORTH},         {"South", GDK_WINDOW_EDGE_SOUTH},
      {"East", GDK_WINDOW_EDGE_EAST},           {"West", GDK_WINDOW_EDGE_WEST},
      {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST}, {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
      {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST}, {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST},
  };
  for (const auto& [name, edge] : edges) {
    if (d == name) return edge;
  }
  return std::nullopt;
}

// --- os and app ---------------------------------------------------------------------------

void os_locale(PluginCall& c) {
  // GLib lists the user's languages with the preferred one first, so only that entry is used.
  const char* const* langs = g_get_language_names();
  std::string l = langs && langs[0] ? langs[0] : "";
  // "C" means no language was chosen, so the page gets null and not a made-up tag.
  if (l == "C" || l.empty()) return c.done(ok(nullptr));
  // Cuts the encoding and the modifier, then turns the underscore into a hyphen: "ko_KR.UTF-8"
  // becomes "ko-KR". With neither present, find_first_of gives npos and the whole name stays.
  l = l.substr(0, l.find_first_of(".@"));
  std::replace(l.begin(), l.end(), '_', '-');
  c.done(ok(l));
}

// The app's identity; a shell without an app context has none.
template <std::string config::AppIdentity::*Field>
void app_identity(PluginCall& c) {
  const auto* context = c.config.context;
  if (context == nullptr) return c.done(failed(not_available(c.name)));
  c.done(ok(context->config.identity.*Field));
}

void app_shell_version(PluginCall& c) {
  if (c.config.context == nullptr) return c.done(failed(not_available(c.name)));
  // This is the version of the WebKitGTK library loaded at run time, not of the headers the app
  // was built with.
  c.done(ok(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
            std::to_string(webkit_get_micro_version())));
}

// --- window -------------------------------------------------------------------------------

void window_destroy(PluginCall& c) {
  c.done(ok(nullptr));  // queued first; the window's pending answers go with it
  gtk_widget_destroy(GTK_WIDGET(c.window));
}

// Both calls only ask the window manager for the change, so the answer says that it was requested,
// not that the window already has its new size.
void window_toggle_maximize(PluginCall& c) {
  if (gtk_window_is_maximized(c.window)) {
    gtk_window_unmaximize(c.window);
  } else {
    gtk_window_maximize(c.window);
  }
  c.done(ok(nullptr));
}

// The page's move and resize drags start from its last button press.
GdkEventButton* press_of(const PluginCall& c) {
  return c.last_press ? reinterpret_cast<GdkEventButton*>(c.last_press) : nullptr;
}

void window_start_dragging(PluginCall& c) {
  auto* press = press_of(c);
  if (press == nullptr) return c.done(failed("no pointer press to drag from"));
  // The window manager takes over the drag from here. It needs the button, the root-window
  // coordinates and the time of the real press, which is why a stored event is required and a call
  // without one fails.
  gtk_window_begin_move_drag(c.window, static_cast<int>(press->button), static_cast<int>(press->x_root),
                             static_cast<int>(press->y_root), press->time);
  c.done(ok(nullptr));
}

void window_start_resize_dragging(PluginCall& c) {
  const auto edge = edge_of(string_arg(c.args, "value"));
  if (!edge) {
    // The value is quoted as JSON because it may be missing or not a string. The replace handler
    // keeps dump from throwing on invalid UTF-8.
    return c.done(failed("unknown resize direction: " +
                         c.args.value("value", Json()).dump(-1, ' ', false, Json::error_handler_t::replace)));
  }
  auto* press = press_of(c);
  if (press == nullptr) return c.done(failed("no pointer press to drag from"));
  gtk_window_begin_resize_drag(c.window, *edge, static_cast<int>(press->button), static_cast<int>(press->x_root),
                               static_cast<int>(press->y_root), press->time);
  c.done(ok(nullptr));
}

// The flag is a template argument so that each instance is a plain function the table can point
// to, with no captured state.
template <GdkWindowState Flag>
void window_state_is(PluginCall& c) {
  c.done(ok((state_of(c) & Flag) != 0));
}

void window_theme(PluginCall& c) {
  // g_object_get writes a whole gboolean, which is an int, so a C++ bool here would be overrun.
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  c.done(ok(dark ? "dark" : "light"));
}

// Uses the widget's allocation and needs no GdkWindow, so it can answer where the outer size
// reports an unrealized window.
void window_inner_size(PluginCall& c) {
  c.done(ok(size_json(gtk_widget_get_allocated_width(GTK_WIDGET(c.window)),
                      gtk_widget_get_allocated_height(GTK_WIDGET(c.window)), scale_of(c))));
}

// The frame's extents, or null before the window is realized.
std::optional<GdkRectangle> frame_of(PluginCall& c) {
  GdkWindow* gdk = gdk_of(c);
  if (gdk == nullptr) {
    // The failure is answered here, so a caller that gets none must return without answering
    // again.
    c.done(failed("window is not realized"));
    return std::nullopt;
  }
  GdkRectangle r;
  gdk_window_get_frame_extents(gdk, &r);
  return r;
}

void window_outer_size(PluginCall& c) {
  if (auto r = frame_of(c)) c.done(ok(size_json(r->width, r->height, scale_of(c))));
}

Json point_json(int x, int y, int scale) { return Json{{"x", x * scale}, {"y", y * scale}}; }

void window_outer_position(PluginCall& c) {
  if (auto r = frame_of(c)) c.done(ok(point_json(r->x, r->y, scale_of(c))));
}

// The origin is that of the window's own GdkWindow in root coordinates, while the outer position
// comes from the extents that include the window manager's frame. The two differ by the frame's
// border and title bar when there is one.
void window_inner_position(PluginCall& c) {
  GdkWindow* gdk = gdk_of(c);
  if (gdk == nullptr) return c.done(failed("window is not realized"));
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  c.done(ok(point_json(x, y, scale_of(c))));
}

// Serves the window list and the webview list alike, so both calls answer with the same labels.
void window_labels(PluginCall& c) { c.done(ok(c.labels())); }

// --- webview, event, shell ----------------------------------------------------------------

void webview_toggle_devtools(PluginCall& c) {
  if (!c.config.development) return c.done(failed("developer tools are off in this build"));
  webkit_web_inspector_show(webkit_web_view_get_inspector(c.view));
  c.done(ok(nullptr));
}

// The page's binding reports its first and last close-request listener; other events
// need no registration here.
template <bool Listen>
void event_listen(PluginCall& c) {
  // Listening sets the flag and unlistening clears it at once, with no count kept, so the binding
  // must report only the first and the last listener. Other event names change nothing and still
  // succeed.
  if (string_arg(c.args, "event") == kCloseRequestedEvent) c.holds_close = Listen;
  c.done(ok(nullptr));
}

void shell_open(PluginCall& c) {
  // "path" wins when both are given; "url" is read only if "path" is missing, empty or not a
  // string.
  std::string target = string_arg(c.args, "path");
  if (target.empty()) target = string_arg(c.args, "url");
  // The reply is copied into the callback because for a web URL it runs later, on a pool thread,
  // when this call may be over. It must not capture c itself.
  open_outside(std::move(target), [reply = c.reply](core::util::Expected<void> opened) {
    reply(opened ? CommandResult(RawJson::null()) : CommandResult(core::util::unexpected(opened.error())));
  });
}

// --- dialogs ------------------------------------------------------------------------------

void dialog_message(PluginCall& c) {
  const std::string kind = string_arg(c.args, "kind");
  // A missing or unknown kind falls back to the information style.
  const GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                              : kind == "warning" ? GTK_MESSAGE_WARNING
                                                  : GTK_MESSAGE_INFO;
  // The message is passed as an argument to "%s", so a percent sign in the page's text is shown
  // and not read as a format. The dialog is modal but does not block here: the handler returns and
  // the answer follows from the response signal.
  GtkWidget* dialog =
      gtk_message_dialog_new(c.window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                             GTK_BUTTONS_NONE, "%s", string_arg(c.args, "message").c_str());
  const std::string title = string_arg(c.args, "title");
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  std::string ok_label = string_arg(c.args, "okLabel");
  std::string cancel_label = string_arg(c.args, "cancelLabel");
  if (ok_label.empty()) ok_label = "OK";
  // Without a cancel label the dialog has only its OK button.
  if (!cancel_label.empty()) gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label.c_str(), GTK_RESPONSE_OK);
  // Owned by the signal connection: the destroy notify passed below deletes it together with the
  // handler, so the callback must not.
  struct Pending {
    Reply reply;
    std::string ok_label, cancel_label;
  };
  g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                          auto* pend = static_cast<Pending*>(p);
                          // The page is answered with the label of the pressed button, "OK" if it
                          // gave none. Closing the dialog by other means gives a different
                          // response code and leaves null.
                          Json answer = nullptr;
                          if (response == GTK_RESPONSE_OK) answer = pend->ok_label;
                          if (response == GTK_RESPONSE_CANCEL) answer = pend->cancel_label;
                          pend->reply(RawJson::of(answer));
                          gtk_widget_destroy(GTK_WIDGET(d));
                        }),
                        new Pending{c.reply, ok_label, cancel_label},
                        [](gpointer p, GClosure*) { delete static_cast<Pending*>(p); }, GConnectFlags(0));
  gtk_widget_show(dialog);
}

// A missing or non-array "filters" leaves the chooser unfiltered, and entries that are not objects
// are skipped. An entry without usable extensions is still added, but GTK accepts no file through
// a filter that has no rules.
void add_filters(GtkFileChooser* chooser, const Json& args) {
  auto f = args.find("filters");
  if (f == args.end() || !f->is_array()) return;
  for (const auto& filter : *f) {
    if (!filter.is_object()) continue;
    GtkFileFilter* ff = gtk_file_filter_new();
    gtk_file_filter_set_name(ff, string_arg(filter, "name").c_str());
    if (auto ex = filter.find("extensions"); ex != filter.end() && ex->is_array()) {
      for (const auto& e : *ex) {
        if (e.is_string()) gtk_file_filter_add_pattern(ff, extension_pattern(e.get<std::string>()).c_str());
      }
    }
    // The chooser takes over the new filter's floating reference, so it is not released here.
    gtk_file_chooser_add_filter(chooser, ff);
  }
}

void dialog_open(PluginCall& c) {
  const bool directory = c.args.value("directory", false);
  const bool multiple = c.args.value("multiple", false);
  const std::string title = string_arg(c.args, "title");
  // A null title and null button labels leave the wording to GTK. The native chooser is a plain
  // object, not a widget, and the reference returned here keeps it alive until its response
  // arrives.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), c.window,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  if (const std::string start = string_arg(c.args, "defaultPath"); !start.empty()) {
    // An existing folder is opened itself; any other path is taken as a file to select, with its
    // parent folder shown.
    if (g_file_test(start.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
    } else {
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), start.c_str());
    }
  }
  add_filters(GTK_FILE_CHOOSER(chooser), c.args);
  struct Pending {
    Reply reply;
    bool multiple;
  };
  g_signal_connect_data(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                          auto* pend = static_cast<Pending*>(p);
                          Json answer = nullptr;
                          if (response == GTK_RESPONSE_ACCEPT) {
                            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                            Json list = Json::array();
                            for (GSList* i = files; i; i = i->next) {
                              // File names on Linux are bytes in no promised encoding, while JSON
                              // text must be UTF-8.
                              list.push_back(core::util::lossy_utf8(static_cast<char*>(i->data)));
                            }
                            // The caller owns both the list and its strings, so both are freed.
                            g_slist_free_full(files, g_free);
                            // With "multiple" the answer is an array even for one file, otherwise
                            // a single string. Cancelling gives null in both cases, so the page
                            // can tell it from a choice.
                            if (pend->multiple) {
                              answer = list;
                            } else if (!list.empty()) {
                              answer = list[0];
                            }
                          }
                          pend->reply(RawJson::of(answer));
                          // Gives up the reference from gtk_file_chooser_native_new. It comes last
                          // because the file names are read from the same object.
                          g_object_unref(d);
                        }),
                        new Pending{c.reply, multiple},
                        [](gpointer p, GClosure*) { delete static_cast<Pending*>(p); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// The binding's report of the output its page has taken in ({"seqs":[n,...]}); its
// answer costs no batch of events.
void event_consumed(PluginCall& c) {
  c.outbox.consumed(c.args);
  c.aside(ok(nullptr));
}

// For questions whose answer is fixed; the window is not consulted.
template <bool Value>
void answer_bool(PluginCall& c) {
  c.done(ok(Value));
}

// The handlers of the described platform calls (lib/plugin_calls), by name. A call the
// capability allows that is not described answers "not available on this platform".
constexpr std::pair<std::string_view, PluginHandler> kPlugins[] = {
    {"plugin:os|platform", [](PluginCall& c) { c.done(ok(c.config.os)); }},
    {"plugin:os|os_type", [](PluginCall& c) { c.done(ok(c.config.os)); }},
    {"plugin:os|family", [](PluginCall& c) { c.done(ok("unix")); }},
    {"plugin:os|arch", [](PluginCall& c) { c.done(ok(uname_field(&utsname::machine))); }},
    {"plugin:os|version", [](PluginCall& c) { c.done(ok(uname_field(&utsname::release))); }},
    {"plugin:os|exe_extension", [](PluginCall& c) { c.done(ok("")); }},
    {"plugin:os|locale", os_locale},

    {"plugin:app|name", app_identity<&config::AppIdentity::product_name>},
    {"plugin:app|version", app_identity<&config::AppIdentity::version>},
    {"plugin:app|identifier", app_identity<&config::AppIdentity::identifier>},
    {"plugin:app|shell_version", app_shell_version},

    {"plugin:window|close",
     [](PluginCall& c) {
       // Asks as the title bar's close button would, so a delete-event handler can still keep the
       // window open; "destroy" gives it no such chance.
       gtk_window_close(c.window);
       c.done(ok(nullptr));
     }},
    {"plugin:window|destroy", window_destroy},
    {"plugin:window|minimize",
     [](PluginCall& c) {
       gtk_window_iconify(c.window);
       c.done(ok(nullptr));
     }},
    {"plugin:window|toggle_maximize", window_toggle_maximize},
    {"plugin:window|internal_toggle_maximize", window_toggle_maximize},
    {"plugin:window|start_dragging", window_start_dragging},
    {"plugin:window|start_resize_dragging", window_start_resize_dragging},
    {"plugin:window|is_maximized", [](PluginCall& c) { c.done(ok(bool(gtk_window_is_maximized(c.window)))); }},
    {"plugin:window|is_minimized", window_state_is<GDK_WINDOW_STATE_ICONIFIED>},
    {"plugin:window|is_fullscreen", window_state_is<GDK_WINDOW_STATE_FULLSCREEN>},
    {"plugin:window|is_always_on_top", window_state_is<GDK_WINDOW_STATE_ABOVE>},
    {"plugin:window|is_focused", [](PluginCall& c) { c.done(ok(bool(gtk_window_is_active(c.window)))); }},
    {"plugin:window|is_visible",
     [](PluginCall& c) { c.done(ok(bool(gtk_widget_get_visible(GTK_WIDGET(c.window))))); }},
    {"plugin:window|is_decorated", [](PluginCall& c) { c.done(ok(bool(gtk_window_get_decorated(c.window)))); }},
    {"plugin:window|is_resizable", [](PluginCall& c) { c.done(ok(bool(gtk_window_get_resizable(c.window)))); }},
    {"plugin:window|is_enabled",
     [](PluginCall& c) { c.done(ok(bool(gtk_widget_is_sensitive(GTK_WIDGET(c.window))))); }},
    {"plugin:window|is_closable", answer_bool<true>},
    {"plugin:window|is_maximizable", answer_bool<true>},
    {"plugin:window|is_minimizable", answer_bool<true>},
    {"plugin:window|title",
     [](PluginCall& c) {
       // GTK returns null for a window that never had a title, and a null char pointer must not
       // reach the JSON string.
       const char* title = gtk_window_get_title(c.window);
       c.done(ok(title ? title : ""));
     }},
    {"plugin:window|scale_factor", [](PluginCall& c) { c.done(ok(scale_of(c))); }},
    {"plugin:window|theme", window_theme},
    {"plugin:window|inner_size", window_inner_size},
    {"plugin:window|outer_size", window_outer_size},
    {"plugin:window|inner_position", window_inner_position},
    {"plugin:window|outer_position", window_outer_position},
    {"plugin:window|get_all_windows", window_labels},

    {"plugin:webview|internal_toggle_devtools", webview_toggle_devtools},
    {"plugin:webview|get_all_webviews", window_labels},

    {"plugin:event|listen", event_listen<true>},
    {"plugin:event|unlisten", event_listen<false>},
    {"plugin:event|consumed", event_consumed},

    {"plugin:shell|open", shell_open},

    {"plugin:updater|check", [](PluginCall& c) { c.updates.check(c.reply); }},
    {"plugin:updater|download_and_install", [](PluginCall& c) { c.updates.install(c.args, c.notify, c.reply); }},

    {"plugin:dialog|message", dialog_message},
    {"plugin:dialog|open", dialog_open},
};

// Looks in the table alone, without asking whether the call is described. plugin_binding_faults
// needs this raw view, while find_plugin adds the check against the descriptions.
PluginHandler handler_row(std::string_view name) {
  const auto* row = std::find_if(std::begin(kPlugins), std::end(kPlugins),
                                 [name](const auto& entry) { return entry.first == name; });
  return row == std::end(kPlugins) ? nullptr : row->second;
}

}  // namespace

PluginHandler find_plugin(std::string_view name) {
  // Only described calls are answered: the page's types for them come from the descriptions.
  return find_plugin_call(name) != nullptr ? handler_row(name) : nullptr;
}

// An empty result means that the descriptions and the table name the same calls, each with one
// handler.
std::vector<std::string> plugin_binding_faults() {
  std::vector<std::string> faults;
  for (const auto& call : plugin_calls()) {
    if (handler_row(call.name) == nullptr) faults.push_back(call.name + ": described, but no handler");
  }
  for (auto row = std::begin(kPlugins); row != std::end(kPlugins); ++row) {
    const std::string name(row->first);
    if (find_plugin_call(name) == nullptr) faults.push_back(name + ": handled, but not described");
    // Searches only the rows before this one, so the first row of a name is not reported and each
    // repeat is reported once: three rows with one name give two faults.
    if (std::find_if(std::begin(kPlugins), row, [&](const auto& r) { return r.first == row->first; }) != row) {
      faults.push_back(name + ": two handlers");
    }
  }
  return faults;
}

// A call described without a handler and one handled without a description end in the same
// failure, so the page gets an answer in either case.
void run_plugin(PluginCall& call) {
  if (PluginHandler handler = find_plugin(call.name)) return handler(call);
  call.done(failed(not_available(call.name)));
}

// The callback runs on the caller's thread when the URL is refused at once and on a pool thread
// otherwise, so it must work on both and must own what it uses.
void open_outside(std::string url, std::function<void(core::util::Expected<void>)> done) {
  if (!core::util::is_web_url(url)) {
    done(core::util::open_web_url(url));  // refuses without starting anything
    return;
  }
  // The job holds its own URL and callback because it runs after this function has returned.
  // Opening happens inside run to keep a slow start of the opener off the calling thread.
  struct Job final : core::util::BlockingPool::Job {
    std::string url;
    std::function<void(core::util::Expected<void>)> done;
    void run() override { done(core::util::open_web_url(url)); }
  };
  auto job = std::make_unique<Job>();
  job->url = std::move(url);
  job->done = std::move(done);
  core::util::BlockingPool::instance().submit(std::move(job));
}

}  // namespace quorvel::app::shell
