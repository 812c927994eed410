#include "probe.hpp"

#include "main/shell.hpp"
#include "util/json_reader.hpp"

#include <boost/asio/awaitable.hpp>
#include <cairo.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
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
};

boost::asio::awaitable<CommandResult> probe_emit(CommandContext ctx, EmitArgs a) {
  for (std::uint32_t i = 0; i < a.count; ++i) {
    RawJson payload{a.payload ? *a.payload : "{\"seq\":" + std::to_string(i) + "}"};
    if (a.window) {
      ctx.events->emit_to(*a.window, a.event, std::move(payload));
    } else {
      ctx.events->emit_all(a.event, std::move(payload));
    }
  }
  co_return RawJson{std::to_string(a.count)};
}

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

void answer(const Json& id, bool ok, const Json& value) {
  Json out{{"id", id}, {"ok", ok}};
  out[ok ? "value" : "error"] = value;
  write_line(out.dump(-1, ' ', false, Json::error_handler_t::replace));
}

struct Control {
  Shell* shell = nullptr;
  std::string buffer;
};

struct EvalCall {
  Json id;
};

void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalCall> call(static_cast<EvalCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    answer(call->id, false, error ? error->message : "evaluation failed");
    g_clear_error(&error);
    return;
  }
  char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
  Json v = nullptr;
  if (text) {
    auto parsed = core::util::json::parse(text);
    if (parsed) v = std::move(*parsed);
    g_free(text);
  }
  g_object_unref(value);
  answer(call->id, true, v);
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
  const auto status = cairo_surface_write_to_png(surface, snap->path.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) return answer(snap->id, false, cairo_status_to_string(status));
  answer(snap->id, true, snap->path);
}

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
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_window_get_display(gdk)), keyval, &keys, &n);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    e->key.window = GDK_WINDOW(g_object_ref(gdk));
    e->key.send_event = TRUE;
    e->key.time = GDK_CURRENT_TIME;
    e->key.state = state;
    e->key.keyval = keyval;
    e->key.hardware_keycode = n > 0 ? keys[0].keycode : 0;
    e->key.group = n > 0 ? keys[0].group : 0;
    gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_window_get_display(gdk))));
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
  g_free(keys);
}

void handle(Control& c, const std::string& line) {
  auto parsed = core::util::json::parse(line);
  if (!parsed || !parsed->is_object()) return answer(nullptr, false, "bad control line");
  const Json& req = *parsed;
  const Json id = req.value("id", Json());
  const std::string op = req.value("op", "");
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
                      {"uri", uri ? uri : ""}});
    }
    return answer(id, true, list);
  }
  if (op == "menu") {
    g_action_group_activate_action(G_ACTION_GROUP(shell.application()), "menu",
                                   g_variant_new_string(req.value("item", "").c_str()));
    return answer(id, true, nullptr);
  }
  if (op == "quit") {
    answer(id, true, nullptr);
    g_application_quit(G_APPLICATION(shell.application()));
    return;
  }
  WebKitWebView* view = shell.web_view(label);
  if (view == nullptr) return answer(id, false, "no window " + label);
  if (op == "eval") {
    const std::string js = req.value("js", "");
    webkit_web_view_call_async_javascript_function(view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   &on_eval_done, new EvalCall{id});
    return;
  }
  if (op == "close") {
    gtk_window_close(shell.window(label));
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
  ssize_t n = (cond & G_IO_IN) ? ::read(0, buf, sizeof buf) : 0;
  if (n < 0 && errno == EINTR) return G_SOURCE_CONTINUE;
  if (n <= 0) {
    // The test went away: end like Quit.
    g_application_quit(G_APPLICATION(c->shell->application()));
    return G_SOURCE_REMOVE;
  }
  c->buffer.append(buf, static_cast<std::size_t>(n));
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
      o.build_context = []() -> core::util::Expected<config::AppContext> {
        throw std::runtime_error("asset table rejected by the probe");
      };
    }
  }
  o.extra_commands = [](Registry& r) {
    r.add_task<EmitArgs>("probe_emit",
                         {arg("event", &EmitArgs::event), arg("count", &EmitArgs::count),
                          arg("window", &EmitArgs::window), arg("payload", &EmitArgs::payload)},
                         &probe_emit);
  };
  o.on_ready = [](Shell& shell) {
    static Control control;
    control.shell = &shell;
    GIOChannel* ch = g_io_channel_unix_new(0);
    g_io_add_watch(ch, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_input, &control);
    g_io_channel_unref(ch);
    write_line(R"({"ready":true})");
  };
  return o;
}

}  // namespace quorvel::app::shell::probe
