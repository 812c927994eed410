/*
 * Lets a test steer a running shell from outside through lines of JSON on stdin and stdout.
 * options() adds extra commands for the pages to call and, once the shell is ready, sets up one
 * Control and a watch on stdin. From then on on_input cuts the input into lines on the GTK main
 * loop and handle() acts on a window, web view or dialog. Quick operations are answered at once.
 * Those that wait for WebKit or a file dialog carry their id in a heap object that the last
 * callback frees, so answers can come in another order than the requests.
 */
#include "probe.hpp"

#include "main/shell.hpp"
#include "util/json_reader.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cairo.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>

namespace quorvel::app::shell::probe {

namespace {

using Json = nlohmann::json;

struct EmitArgs {
  std::string event;
  std::uint32_t count = 1;
  std::optional<std::string> window;
  std::optional<std::string> payload;  // the payload's JSON text; {"seq":i} without it
  std::optional<std::uint32_t> gap_ms;  // a pause between two events, so each comes on its own
};

// The context and the arguments are taken by value because the coroutine may be suspended at the
// pause, and they have to live in its frame until it resumes.
boost::asio::awaitable<CommandResult> probe_emit(CommandContext ctx, EmitArgs a) {
  for (std::uint32_t i = 0; i < a.count; ++i) {
    // The payload is passed on as raw JSON, so a text has to bring its own quotes. It is copied in
    // each round because the move below uses up that round's copy. Without a payload, count 3
    // sends {"seq":0}, {"seq":1} and {"seq":2}.
    RawJson payload{a.payload ? *a.payload : "{\"seq\":" + std::to_string(i) + "}"};
    const EventType event(EventType::Unlisted{}, a.event);
    if (a.window) {
      ctx.events->emit_to(*a.window, event, std::move(payload));
    } else {
      ctx.events->emit_all(event, std::move(payload));
    }
    // No pause follows the last event: count 3 with a gap of 50 waits twice, about 100 ms in
    // total. Without a gap the body never suspends and sends its events in one run.
    if (a.gap_ms.value_or(0) > 0 && i + 1 < a.count) {
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(*a.gap_ms));
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
  }
  co_return RawJson{std::to_string(a.count)};
}

struct OutputArgs {
  std::string session_id;
  std::vector<std::uint8_t> data;
  std::uint32_t count = 1;
};

// Output entries the pages have taken in, as their tokens were let go.
std::atomic<std::uint64_t> g_taken_in{0};

boost::asio::awaitable<CommandResult> probe_output(CommandContext ctx, OutputArgs a) {
  // One read-only buffer is shared by all entries, so a high count repeats the output without the
  // loop copying the bytes.
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(a.data));
  for (std::uint32_t i = 0; i < a.count; ++i) {
    // The token points to nothing; only its deleter matters. A shared_ptr built from nullptr and a
    // deleter still runs that deleter when its last owner goes, so each entry adds one to the
    // counter, whichever thread releases it.
    std::shared_ptr<const void> token(nullptr, [](const void*) { g_taken_in.fetch_add(1); });
    ctx.events->emit_output(a.session_id, bytes, std::move(token));
  }
  co_return RawJson{std::to_string(a.count)};
}

// The count is a running total for the whole process and is never set back. A test that wants the
// entries of one step has to compare the values before and after it.
boost::asio::awaitable<CommandResult> probe_taken_in(CommandContext, NoArgs) {
  co_return RawJson{std::to_string(g_taken_in.load())};
}

// Writes straight to descriptor 1, with no stdio buffer that could hold a line back. A pipe may
// take part of a line, so the loop goes on with the rest; an error other than an interrupted call
// drops it.
void write_line(const std::string& text) {
  std::string line = text + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(1, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The result goes under "value" or "error", depending on ok. Without the replace handler, dump
// throws on text that is not valid UTF-8, such as an odd file name. With indent -1 the answer
// stays on one line, since line breaks inside strings are escaped.
void answer(const Json& id, bool ok, const Json& value) {
  Json out{{"id", id}, {"ok", ok}};
  out[ok ? "value" : "error"] = value;
  write_line(out.dump(-1, ' ', false, Json::error_handler_t::replace));
}

struct Control {
  Shell* shell = nullptr;
  // Input that has no newline yet. It waits here until a later read brings the rest of the line.
  std::string buffer;
  // Each start-up window's background as it was made, before any page could run.
  std::map<std::string, std::string> first_background;
  // Each start-up window's resource loads (its frames' documents and what they load),
  // in the order they started: {uri, state: "loading" | "finished" | "failed", error}.
  std::map<std::string, Json> resources;
};

// Names an entry by list and position. A pointer to the entry itself would dangle as soon as the
// list grows and moves its elements. Entries are never removed, so the index stays right.
struct ResourceRef {
  Json* list;
  std::size_t index;
};

void on_resource_finished(WebKitWebResource*, gpointer data) {
  auto* at = static_cast<ResourceRef*>(data);
  (*at->list)[at->index]["state"] = "finished";
}

void on_resource_failed(WebKitWebResource*, GError* error, gpointer data) {
  auto* at = static_cast<ResourceRef*>(data);
  (*at->list)[at->index]["state"] = "failed";
  (*at->list)[at->index]["error"] = error ? error->message : "";
}

void on_resource_started(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest* request, gpointer data) {
  auto* loads = static_cast<Json*>(data);
  const char* uri = webkit_uri_request_get_uri(request);
  // The position stored in the next line relies on this entry being the last one, so nothing may
  // be added to the list in between.
  loads->push_back({{"uri", uri ? uri : ""}, {"state", "loading"}});
  auto* ref = new ResourceRef{loads, loads->size() - 1};
  g_signal_connect(resource, "finished", G_CALLBACK(&on_resource_finished), ref);
  // Both handlers share ref, but only this connection has a destroy callback. It frees ref once,
  // when GLib drops the handler. Giving the other connection one too would free it twice.
  g_signal_connect_data(resource, "failed", G_CALLBACK(&on_resource_failed), ref,
                        [](gpointer r, GClosure*) { delete static_cast<ResourceRef*>(r); }, GConnectFlags(0));
}

// Adding 0.5 before the cast rounds to the nearest step: 0.5 becomes 127.5, then 128, printed as
// 80. Eight characters hold "#", six digits and the closing zero, which is enough while each
// channel lies between 0 and 1. Alpha is left out.
std::string background_of(WebKitWebView* view) {
  GdkRGBA c;
  webkit_web_view_get_background_color(view, &c);
  char hex[8];
  std::snprintf(hex, sizeof hex, "#%02x%02x%02x", static_cast<int>(c.red * 255 + 0.5),
                static_cast<int>(c.green * 255 + 0.5), static_cast<int>(c.blue * 255 + 0.5));
  return hex;
}

struct EvalCall {
  Json id;
};

void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes over the object allocated in handle(), so each return below frees it.
  std::unique_ptr<EvalCall> call(static_cast<EvalCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // No value means that the script did not compile, threw or was cut off. WebKit's message then
  // becomes the answer.
  if (value == nullptr) {
    answer(call->id, false, error ? error->message : "evaluation failed");
    g_clear_error(&error);
    return;
  }
  char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
  // Stays null when the script returned undefined, which has no JSON form, or when its text does
  // not parse. The answer still counts as a success.
  Json v = nullptr;
  if (text) {
    auto parsed = core::util::json::parse(text);
    if (parsed) v = std::move(*parsed);
    g_free(text);
  }
  g_object_unref(value);
  answer(call->id, true, v);
}

// An action started in a page is answered before it runs: one that closes, reloads or
// navigates its own document would take a pending answer with it. The page first holds
// the action (a script that does not compile is answered with its error), the answer goes
// out, and only then does the page run it; what it ends with goes to the log.
struct StartCall {
  Json id;
  std::string label;
};

// The id is serialised twice: first to text, then as a JavaScript string literal. Number 7 gives
// the key "7" and the string "7" gives "\"7\"", so the two do not share a slot.
std::string held_action(const Json& id) { return "window.__quorvelProbeStarts[" + Json(id.dump()).dump() + "]"; }

// Sends no answer, because on_start_held has already given one for this id. A second line with it
// would confuse the test.
void on_start_ran(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<StartCall> call(static_cast<StartCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr) {
    g_object_unref(value);
    return;
  }
  // Also what a window that the action closed answers.
  g_printerr("probe: the action started as %s in %s ended with: %s\n", call->id.dump().c_str(), call->label.c_str(),
             error ? error->message : "no result");
  g_clear_error(&error);
}

// Second step of "start": the page has stored the action, or could not. From here the same
// StartCall goes on to on_start_ran.
void on_start_held(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<StartCall> call(static_cast<StartCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    answer(call->id, false, error ? error->message : "the page did not take the action");
    g_clear_error(&error);
    return;
  }
  g_object_unref(value);
  // This has to stay ahead of the call below. The action may close or reload the page, and an
  // answer that waited for its end could get lost.
  answer(call->id, true, nullptr);
  // The action is taken out of the table before it runs, so its slot is cleared even if it never
  // returns. The local constant keeps the function alive.
  const std::string run = "const action = " + held_action(call->id) + ";\ndelete " + held_action(call->id) +
                          ";\nawait action();";
  // release() hands the object to on_start_ran, which frees it. Passing get() would leave that
  // callback with a pointer that is freed when this function returns.
  webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(source), run.c_str(), -1, nullptr, nullptr, nullptr,
                                                 nullptr, &on_start_ran, call.release());
}

struct Snapshot {
  Json id;
  std::string path;
};

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Snapshot> snap(static_cast<Snapshot*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    answer(snap->id, false, error ? error->message : "snapshot failed");
    g_clear_error(&error);
    return;
  }
  // The status is kept so that the surface can be released on both paths before the answer is
  // chosen.
  const auto status = cairo_surface_write_to_png(surface, snap->path.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) return answer(snap->id, false, cairo_status_to_string(status));
  answer(snap->id, true, snap->path);
}

// Builds a press and a release and gives them to GTK directly, as if they had come from the
// display. Modifier names other than the three below are ignored. The window must be realised,
// since its GdkWindow is used throughout.
void send_key(GtkWindow* window, const std::string& key, const Json& modifiers) {
  guint keyval = gdk_keyval_from_name(key.c_str());
  guint state = 0;
  for (const auto& m : modifiers) {
    if (m == "control") state |= GDK_CONTROL_MASK;
    if (m == "shift") state |= GDK_SHIFT_MASK;
    if (m == "alt") state |= GDK_MOD1_MASK;
  }
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  // Looks up which physical key yields this symbol, because code further on may read the hardware
  // code and not the symbol. The first match is used, and 0 when the keymap has none.
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_window_get_display(gdk)), keyval, &keys, &n);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    // gdk_event_free drops a reference to the window, so the event needs one of its own. Without
    // it each key would take one reference too many from the live window.
    e->key.window = GDK_WINDOW(g_object_ref(gdk));
    e->key.send_event = TRUE;
    e->key.time = GDK_CURRENT_TIME;
    e->key.state = state;
    e->key.keyval = keyval;
    e->key.hardware_keycode = n > 0 ? keys[0].keycode : 0;
    e->key.group = n > 0 ? keys[0].group : 0;
    // GTK asks an event for its device while handling it, and an event built by hand has none
    // until it is set.
    gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_window_get_display(gdk))));
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
  g_free(keys);
}

// The program's own dialogs: every toplevel that is not one of the shell's windows.
std::vector<GtkWindow*> dialogs(Shell& shell) {
  std::vector<GtkWindow*> out;
  // The list belongs to the caller but the windows in it do not, so only the list itself is freed
  // at the end.
  GList* all = gtk_window_list_toplevels();
  for (GList* i = all; i; i = i->next) {
    auto* w = GTK_WINDOW(i->data);
    // Hidden dialogs and toplevels that are not a GtkDialog, such as popups, are passed over
    // before the comparison with the shell's windows.
    if (!GTK_IS_DIALOG(w) || !gtk_widget_get_visible(GTK_WIDGET(w))) continue;
    bool own = false;
    for (const auto& l : shell.labels()) own = own || shell.window(l) == w;
    if (!own) out.push_back(w);
  }
  g_list_free(all);
  return out;
}

// Walks the widget tree depth first and adds each button before its children, so the result
// follows the order of the containers. Buttons are containers too, and their contents are searched
// as well.
void collect_buttons(GtkWidget* widget, std::vector<GtkButton*>& out) {
  if (GTK_IS_BUTTON(widget)) out.push_back(GTK_BUTTON(widget));
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* i = children; i; i = i->next) collect_buttons(GTK_WIDGET(i->data), out);
    g_list_free(children);
  }
}

// A button's text without its mnemonic mark ("_Open" -> "Open").
std::string button_text(GtkButton* b) {
  const char* label = gtk_button_get_label(b);
  std::string text = label ? label : "";
  // Removes every underscore, so a text that a test looks for must be written without any.
  std::erase(text, '_');
  return text;
}

// Presses the dialog's button with the text `wanted`, or closes it when that is empty (as
// the window manager would), and answers request `id`.
void answer_press(GtkWindow* d, const std::string& wanted, const Json& id) {
  std::vector<GtkButton*> buttons;
  collect_buttons(GTK_WIDGET(d), buttons);
  for (auto* b : buttons) {
    // Skips buttons that belong to the dialog's content, such as the folder buttons of a file
    // chooser. They have no response id and would not answer the dialog.
    if (gtk_dialog_get_response_for_widget(GTK_DIALOG(d), GTK_WIDGET(b)) == GTK_RESPONSE_NONE) continue;
    if (gtk_button_get_label(b) && button_text(b) == wanted && gtk_widget_get_visible(GTK_WIDGET(b))) {
      // The click can run the response handler at once, and that may destroy the dialog. Nothing
      // after this line may touch it or the collected buttons.
      gtk_button_clicked(b);
      return answer(id, true, nullptr);
    }
  }
  if (wanted.empty()) {
    gtk_window_close(d);
    return answer(id, true, nullptr);
  }
  answer(id, false, "no button " + wanted);
}

// A file chosen in a file dialog, then the button pressed. The chooser loads its folder
// in the background and selects the file only then: a press before that, as a loaded
// machine made it, found nothing selected and left the dialog open, unanswered. The
// button is pressed once the file is selected.
struct FilePress {
  GtkWindow* dialog;
  std::string file, button;
  Json id;
  std::chrono::steady_clock::time_point deadline;
};

void press_with_file(GtkWindow* d, const std::string& file, const std::string& button, const Json& id) {
  gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(d), file.c_str());
  gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(d), file.c_str());
  // The extra reference keeps the dialog object valid while the timer runs, even if the dialog is
  // closed meanwhile. The steady clock keeps the 30 second limit independent of changes to the
  // system time.
  auto* p = new FilePress{GTK_WINDOW(g_object_ref(d)), file, button, id, std::chrono::steady_clock::now() + std::chrono::seconds(30)};
  g_timeout_add(
      10,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<FilePress*>(data);
        gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(p->dialog));
        // An exact comparison of path texts: the test has to give the path in the form the chooser
        // reports, so a relative one would run into the deadline.
        const bool selected = chosen != nullptr && p->file == chosen;
        g_free(chosen);
        if (!selected && std::chrono::steady_clock::now() < p->deadline) {
          // A selection asked for while the dialog still changes to its first folder
          // can be lost with that change: it is asked for again.
          gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(p->dialog), p->file.c_str());
          return G_SOURCE_CONTINUE;
        }
        // Reached with the file selected or the time used up. Either way one answer goes out, then
        // the reference and the object are released and the timer ends.
        if (selected) answer_press(p->dialog, p->button, p->id);
        else answer(p->id, false, "the file dialog did not select " + p->file);
        g_object_unref(p->dialog);
        delete p;
        return G_SOURCE_REMOVE;
      },
      p);
}

Json describe_dialog(GtkWindow* w) {
  Json d{{"title", gtk_window_get_title(w) ? gtk_window_get_title(w) : ""},
         {"kind", GTK_IS_FILE_CHOOSER(w) ? "file" : GTK_IS_MESSAGE_DIALOG(w) ? "message" : "dialog"},
         {"modal_for", gtk_window_get_transient_for(w) ? gtk_window_get_title(gtk_window_get_transient_for(w)) : ""}};
  // The buttons that answer the dialog, in their order.
  std::vector<GtkButton*> buttons;
  collect_buttons(GTK_WIDGET(w), buttons);
  Json labels = Json::array();
  for (auto* b : buttons) {
    // The same conditions as in answer_press, so a text listed here can be sent back as the button
    // to press.
    if (gtk_dialog_get_response_for_widget(GTK_DIALOG(w), GTK_WIDGET(b)) == GTK_RESPONSE_NONE) continue;
    if (gtk_widget_get_visible(GTK_WIDGET(b)) && gtk_button_get_label(b)) labels.push_back(button_text(b));
  }
  d["buttons"] = labels;
  if (GTK_IS_MESSAGE_DIALOG(w)) {
    gchar* text = nullptr;
    // g_object_get returns a copy of the text, which is why it is freed after it has been put into
    // the answer.
    g_object_get(w, "text", &text, nullptr);
    d["text"] = text ? text : "";
    g_free(text);
    GtkMessageType type;
    g_object_get(w, "message-type", &type, nullptr);
    // Message types other than warning and error are all reported as "info", questions included.
    d["type"] = type == GTK_MESSAGE_WARNING ? "warning" : type == GTK_MESSAGE_ERROR ? "error" : "info";
  }
  if (GTK_IS_FILE_CHOOSER(w)) {
    Json filters = Json::array();
    GSList* list = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(w));
    for (GSList* i = list; i; i = i->next) {
      const char* name = gtk_file_filter_get_name(GTK_FILE_FILTER(i->data));
      filters.push_back(name ? name : "");
    }
    g_slist_free(list);
    d["filters"] = filters;
    // GTK's booleans are integers. Without the cast the JSON would hold 1 or 0 instead of true or
    // false.
    d["multiple"] = static_cast<bool>(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(w)));
    d["folder"] = gtk_file_chooser_get_action(GTK_FILE_CHOOSER(w)) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  }
  return d;
}

// Whether the named filter of a file dialog shows `path`.
bool filter_shows(GtkFileChooser* chooser, const std::string& filter_name, const std::string& path) {
  // Asks the filter itself instead of comparing patterns, so the result is what GTK would show. An
  // unknown filter name gives false; if two filters share a name, the later one decides.
  GSList* list = gtk_file_chooser_list_filters(chooser);
  bool shown = false;
  for (GSList* i = list; i; i = i->next) {
    auto* f = GTK_FILE_FILTER(i->data);
    const char* name = gtk_file_filter_get_name(f);
    if (!name || filter_name != name) continue;
    gchar* base = g_path_get_basename(path.c_str());
    GtkFileFilterInfo info{};
    // Tells the filter which fields are filled in. For /tmp/a.txt these are the full path and the
    // display name a.txt. No MIME type is given, so a rule based on one cannot match.
    info.contains = GtkFileFilterFlags(GTK_FILE_FILTER_FILENAME | GTK_FILE_FILTER_DISPLAY_NAME);
    info.filename = path.c_str();
    info.display_name = base;
    shown = gtk_file_filter_filter(f, &info);
    g_free(base);
  }
  g_slist_free(list);
  return shown;
}

void handle(Control& c, const std::string& line) {
  auto parsed = core::util::json::parse(line);
  // A line that does not parse has no id to refer to, so its error goes out with a null id.
  if (!parsed || !parsed->is_object()) return answer(nullptr, false, "bad control line");
  const Json& req = *parsed;
  const Json id = req.value("id", Json());
  const std::string op = req.value("op", "");
  // Requests that name no window mean "main". The operations above the web view lookup can be used
  // even when that window does not exist.
  const std::string label = req.value("window", "main");
  Shell& shell = *c.shell;
  if (op == "windows") {
    Json list = Json::array();
    for (const auto& l : shell.labels()) {
      GtkWindow* w = shell.window(l);
      int width = 0, height = 0;
      gtk_window_get_size(w, &width, &height);
      const char* uri = webkit_web_view_get_uri(shell.web_view(l));
      list.push_back({{"label", l},
                      {"visible", static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w)))},
                      {"width", width},
                      {"height", height},
                      {"decorated", static_cast<bool>(gtk_window_get_decorated(w))},
                      {"title", gtk_window_get_title(w) ? gtk_window_get_title(w) : ""},
                      {"maximized", static_cast<bool>(gtk_window_is_maximized(w))},
                      {"active", static_cast<bool>(gtk_window_is_active(w))},
                      {"x", [&] { int x = 0, y = 0; gtk_window_get_position(w, &x, &y); return x; }()},
                      {"y", [&] { int x = 0, y = 0; gtk_window_get_position(w, &x, &y); return y; }()},
                      {"uri", uri ? uri : ""},
                      {"loading", static_cast<bool>(webkit_web_view_is_loading(shell.web_view(l)))},
                      {"background", background_of(shell.web_view(l))},
                      {"first_background", c.first_background.count(l) ? Json(c.first_background.at(l)) : Json()}});
    }
    return answer(id, true, list);
  }
  if (op == "menu") {
    // Goes through the application's "menu" action with the item's name as its parameter. The
    // answer says that the action was activated, not what it led to.
    g_action_group_activate_action(G_ACTION_GROUP(shell.application()), "menu",
                                   g_variant_new_string(req.value("item", "").c_str()));
    return answer(id, true, nullptr);
  }
  // The open dialogs, then one of them answered through its own widgets: a file chosen
  // in the file dialog, then the button with the given text pressed.
  if (op == "dialogs") {
    Json list = Json::array();
    for (auto* d : dialogs(shell)) {
      Json entry = describe_dialog(d);
      // Optional extra for file dialogs: each path is mapped to whether the named filter shows it,
      // so a test can check a filter without files on disk.
      if (GTK_IS_FILE_CHOOSER(d) && req.contains("probe_filter")) {
        Json shows = Json::object();
        for (const auto& path : req["paths"]) {
          shows[path.get<std::string>()] = filter_shows(GTK_FILE_CHOOSER(d), req["probe_filter"], path);
        }
        entry["shows"] = shows;
      }
      list.push_back(entry);
    }
    return answer(id, true, list);
  }
  if (op == "dialog_press") {
    auto open = dialogs(shell);
    if (open.empty()) return answer(id, false, "no dialog is open");
    // With several dialogs open this is the one that "dialogs" lists first. A test that needs
    // another has to answer this one before.
    GtkWindow* d = open.front();
    const std::string wanted = req.value("button", "");
    // A file given for a dialog that is not a file chooser is ignored. For a chooser the answer
    // comes later, from the timer.
    if (req.contains("file") && GTK_IS_FILE_CHOOSER(d)) {
      return press_with_file(d, req["file"].get<std::string>(), wanted, id);
    }
    return answer_press(d, wanted, id);
  }
  if (op == "quit") {
    // Written before the quit is asked for, since nothing may be left to send it once the main
    // loop ends.
    answer(id, true, nullptr);
    g_application_quit(G_APPLICATION(shell.application()));
    return;
  }
  // Stands ahead of the lookup of the live view, so the loads of a start-up window can still be
  // read after it has been closed. Windows opened later have no list.
  if (op == "resources") {
    const auto it = c.resources.find(label);
    return it == c.resources.end() ? answer(id, false, "no start-up window " + label) : answer(id, true, it->second);
  }
  WebKitWebView* view = shell.web_view(label);
  if (view == nullptr) return answer(id, false, "no window " + label);
  if (op == "eval") {
    // The text is run as the body of an async function: it may use await, and it has to return a
    // value explicitly or the answer is null.
    const std::string js = req.value("js", "");
    webkit_web_view_call_async_javascript_function(view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   &on_eval_done, new EvalCall{id});
    return;
  }
  if (op == "start") {
    // The table is created on first use. The line break before the closing brace keeps a trailing
    // // comment in the script from swallowing it. The wrapped text is compiled but not run, which
    // is how a syntax error shows up at this step.
    const std::string hold = "(window.__quorvelProbeStarts ||= {})[" + Json(id.dump()).dump() + "] = async () => {\n" +
                             req.value("js", "") + "\n};\nreturn true;";
    webkit_web_view_call_async_javascript_function(view, hold.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   &on_start_held, new StartCall{id, label});
    return;
  }
  if (op == "close") {
    // Asks for the close as the title bar button would, so the window's own handlers decide about
    // it. The answer does not mean that the window is gone.
    gtk_window_close(shell.window(label));
    return answer(id, true, nullptr);
  }
  if (op == "resize") {
    // A request to the window manager; a size left out falls back to 800 or 600. The new size can
    // take a moment to appear in "windows".
    gtk_window_resize(shell.window(label), req.value("width", 800), req.value("height", 600));
    return answer(id, true, nullptr);
  }
  if (op == "key") {
    send_key(shell.window(label), req.value("key", ""), req.value("modifiers", Json::array()));
    return answer(id, true, nullptr);
  }
  if (op == "snapshot") {
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 &on_snapshot, new Snapshot{id, req.value("path", "")});
    return;
  }
  answer(id, false, "unknown op " + op);
}

gboolean on_input(GIOChannel*, GIOCondition cond, gpointer data) {
  auto* c = static_cast<Control*>(data);
  char buf[65536];
  // Pending data is read even when a hang-up is signalled together with it. A hang-up alone counts
  // as the end of the input. One read per call on a descriptor reported as readable keeps the main
  // loop from blocking.
  ssize_t n = (cond & G_IO_IN) ? ::read(0, buf, sizeof buf) : 0;
  if (n < 0 && errno == EINTR) return G_SOURCE_CONTINUE;
  if (n <= 0) {
    // The test went away: end like Quit.
    g_application_quit(G_APPLICATION(c->shell->application()));
    return G_SOURCE_REMOVE;
  }
  c->buffer.append(buf, static_cast<std::size_t>(n));
  // A read can end anywhere. If "A\nB" arrives, A is handled and B stays in the buffer until its
  // newline comes. Each line is removed before it is handled.
  for (auto nl = c->buffer.find('\n'); nl != std::string::npos; nl = c->buffer.find('\n')) {
    std::string line = c->buffer.substr(0, nl);
    c->buffer.erase(0, nl + 1);
    if (!line.empty()) handle(*c, line);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

RunOptions options(int argc, char** argv) {
  RunOptions o;
  o.log_to_stderr = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--fail-context") {
      // Replaces the build step with one that throws instead of returning an error, so a test can
      // see how start-up copes with an exception. Other arguments are ignored here.
      o.build_context = []() -> core::util::Expected<config::AppContext> {
        throw std::runtime_error("asset table rejected by the probe");
      };
    }
  }
  o.extra_commands = [](Registry& r) {
    r.add_task<EmitArgs>(
        "probe_emit",
        {arg("event", &EmitArgs::event), arg("count", &EmitArgs::count), arg("window", &EmitArgs::window),
         arg("payload", &EmitArgs::payload), arg("gap_ms", &EmitArgs::gap_ms)},
        &probe_emit, quorvel::app::shape::any());
    r.add_task<OutputArgs>(
        "probe_output",
        {arg("session_id", &OutputArgs::session_id), arg("data", &OutputArgs::data), arg("count", &OutputArgs::count)},
        &probe_output, quorvel::app::shape::any());
    r.add_task<NoArgs>("probe_taken_in", {}, &probe_taken_in, quorvel::app::shape::any());
  };
  o.on_ready = [](Shell& shell) {
    // Static because this function returns at once, while the input watch and the signal handlers
    // keep using its address for as long as the shell runs.
    static Control control;
    control.shell = &shell;
    for (const auto& l : shell.labels()) {
      control.first_background[l] = background_of(shell.web_view(l));
      // The assignment yields the element inside the map, and its address goes to the handler.
      // That works because std::map does not move its elements when others are added; a container
      // that moves them would leave the handlers with dead pointers.
      g_signal_connect(shell.web_view(l), "resource-load-started", G_CALLBACK(&on_resource_started),
                       &(control.resources[l] = Json::array()));
    }
    GIOChannel* ch = g_io_channel_unix_new(0);
    g_io_add_watch(ch, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_input, &control);
    // The watch holds its own reference to the channel, so dropping this one does not close it.
    g_io_channel_unref(ch);
    // Sent last, when the watch and the load handlers are in place, so a test that waits for this
    // line finds everything recorded from then on.
    write_line(R"({"ready":true})");
  };
  return o;
}

}  // namespace quorvel::app::shell::probe
