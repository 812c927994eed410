/*
 * Builds the GTK windows with their WebKit views, serves the pages from the application context,
 * and carries calls, answers and events between page and back end. A page's call enters at
 * on_message, is checked in handle_message and goes to a platform handler or the registry; the
 * answer comes back through the shared queue into the window's outbox, which sends it through
 * Link. Events and session output take the same queue, so worker threads never touch the window
 * table. Work that may run late carries a window id and the queue instead of a Window pointer,
 * because the window or the whole shell may be gone by then.
 */
#include "main/shell.hpp"

#include "config/capability.hpp"
#include "lib/invocation.hpp"
#include "main/bridge_script.hpp"
#include "main/plugins.hpp"
#include "main/updates.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "webext/page_delivery.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>

namespace quorvel::app::shell {

namespace {

using Json = nlohmann::json;

core::util::log::Logger& shell_log() { return core::util::log::Logger::get("quorvel_app::shell"); }

// Gives the text as a JSON string literal with its surrounding quotes. The `replace` handler turns
// invalid UTF-8 into the replacement character; with the default handler dump() would throw on
// such text.
std::string quote(std::string_view s) {
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A success value is spliced in as it stands, so `result->text` must already be one complete JSON
// value: the text 3 gives {"ok":true,"value":3}. An error is plain text and needs quoting first.
std::string envelope(const CommandResult& result) {
  if (result) return R"({"ok":true,"value":)" + result->text + "}";
  return R"({"ok":false,"error":)" + quote(result.error()) + "}";
}

// A fresh per-window secret the page's binding carries in every invocation.
std::string make_nonce() {
  // 24 bytes divide evenly into base64 groups of three and give exactly 32 characters. ENCODED_LEN
  // also counts the terminating zero, which the conversion to std::string on return relies on. The
  // URL-safe alphabet has no character that would need escaping inside a script.
  unsigned char raw[24];
  randombytes_buf(raw, sizeof raw);
  char b64[sodium_base64_ENCODED_LEN(sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(b64, sizeof b64, raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return b64;
}

void paint_canvas(WebKitWebView* view, CanvasColor c) {
  // GdkRGBA wants channels from 0 to 1, so 51 becomes 0.2 and 255 becomes 1.0. The divisor is a
  // floating-point number because an integer division would drop the fraction.
  const GdkRGBA rgba{c.red / 255.0, c.green / 255.0, c.blue / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &rgba);
}

// A window's own toolkit background is the canvas too: it is what shows until the web view
// has its first frame from the web process.
std::string canvas_css(CanvasColor c) {
  // `background-image: none` is needed because a theme may paint an image over the plain colour.
  return "window { background-color: " + canvas_color_text(c) + "; background-image: none; }";
}

// What the signal handlers of a window get: the window is looked up again each time,
// so a handler firing during teardown finds nothing.
struct WindowRef {
  Shell* shell;
  std::uint64_t id;
};

// GObject calls this once for each connection, when its handler goes away. Each connection
// therefore needs a WindowRef of its own; sharing one between two signals would free it twice.
void free_ref(gpointer p, GClosure*) { delete static_cast<WindowRef*>(p); }

updater::Settings updater_settings(const ShellConfig& config) {
  updater::Settings s;
  if (config.context != nullptr) {
    s.endpoints = config.context->config.updater.endpoints;
    s.pubkey = config.context->config.updater.pubkey;
    s.current_version = config.context->config.identity.version;
  }
  // With an error_code the call reports failure by returning an empty path instead of throwing, so
  // `installed` may be empty.
  std::error_code ec;
  s.installed = std::filesystem::read_symlink("/proc/self/exe", ec);
  return s;
}

// A prefix match; a null address never matches. create_window puts a bare page name such as
// index.html directly behind kAppOrigin, so the constant has to bring its own closing slash, which
// also marks where the host name ends for this comparison.
bool same_origin(const char* uri) { return uri != nullptr && std::string_view(uri).starts_with(kAppOrigin); }

// A blob: URL the app's own page made (the PDF viewer's frame shows one): it has the
// app's origin.
bool own_blob(const char* uri) {
  constexpr std::string_view blob = "blob:";
  // The starts_with test comes first: it proves that the text has at least the five characters
  // that `uri + blob.size()` skips. What remains is compared like an ordinary page address.
  return uri != nullptr && std::string_view(uri).starts_with(blob) && same_origin(uri + blob.size());
}

std::string scheme_of(std::string_view uri) {
  const auto colon = uri.find(':');
  return std::string(colon == std::string_view::npos ? std::string_view{} : uri.substr(0, colon));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The main-thread FIFO (main/delivery). Everything that reaches a page passes through it,
// so replies and events keep the order in which they were posted.

void Shell::drain(const std::shared_ptr<Queue>& queue) {
  drain_to_pages(queue, [](Shell& s) { return s.outbox_full(); }, [](Shell& s) { s.flush(); });
}

class Shell::Emitter final : public EventEmitter {
 public:
  // The emitter holds the queue and not the shell, so back-end threads may keep it and go on
  // sending after the windows and the shell are gone.
  explicit Emitter(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  void send_all(std::string_view event, RawJson payload) override { post(std::nullopt, event, std::move(payload)); }
  void send_to(std::string_view window, std::string_view event, RawJson payload) override {
    post(std::string(window), event, std::move(payload));
  }

  // The bytes travel beside the JSON text, which names just the session, so they need no escaping.
  // `consumed` is a shared handle that goes along into the outboxes; what it guards is released
  // when the last holder drops it.
  void emit_output(std::string_view session_id, OutputBytes bytes, std::shared_ptr<const void> consumed) override {
    std::string payload = R"({"session_id":)" + quote(session_id) + "}";
    // The closure moves its captures on, hence `mutable`; it is good for one run, and a second
    // would hand over emptied values.
    queue_->post(queue_, [payload = std::move(payload), bytes = std::move(bytes),
                          consumed = std::move(consumed)](Shell& s) mutable {
      s.queue_output(std::move(payload), std::move(bytes), std::move(consumed));
    });
  }

 private:
  void post(std::optional<std::string> label, std::string_view event, RawJson payload) {
    // Event text ends up in a GVariant string when a batch is sent, and such a string must be
    // valid UTF-8. The repair happens here, on the sender's thread, and the copy is made just for
    // text that needs it. A label of nullopt addresses all windows.
    if (!core::util::is_valid_utf8(payload.text)) payload.text = core::util::lossy_utf8(payload.text);
    queue_->post(queue_, [label = std::move(label), event = std::string(event), text = std::move(payload.text)](
                             Shell& s) { s.queue_event(label, event, text); });
  }
  std::shared_ptr<Queue> queue_;
};

// The windows as command bodies see them; only ever used on the main thread.
class Shell::Windows final : public DesktopWindows {
 public:
  explicit Windows(Shell& shell) : shell_(shell) {}

  core::util::Expected<void> create(const NewWindow& n) override {
    WindowSpec spec;
    spec.label = n.label;
    spec.page = n.page;
    spec.title = n.title;
    // lround rounds to the nearest whole number, halves away from zero: 799.5 becomes 800. The
    // size check below looks at the rounded values, so a width of 0.4 becomes 0 and is refused, as
    // are negative sizes.
    spec.width = static_cast<int>(std::lround(n.width));
    spec.height = static_cast<int>(std::lround(n.height));
    spec.x = static_cast<int>(std::lround(n.x));
    spec.y = static_cast<int>(std::lround(n.y));
    if (spec.width <= 0 || spec.height <= 0) {
      return core::util::unexpected(fmt::format("invalid window size {} x {}", n.width, n.height));
    }
    if (!shell_.create_window(spec)) return core::util::unexpected("a window labelled " + n.label + " exists");
    return {};
  }
  std::vector<std::string> labels() const override { return shell_.labels(); }
  bool exists(std::string_view label) const override { return shell_.window(label) != nullptr; }
  core::util::Expected<WindowPoint> outer_position(std::string_view label) const override {
    auto frame = frame_of(label);
    if (!frame) return core::util::unexpected(frame.error());
    // GDK reports logical pixels and callers get physical ones: x = 100 at scale 2 gives 200.
    // outer_size converts in the same way.
    return WindowPoint{static_cast<double>(frame->first.x) * frame->second,
                       static_cast<double>(frame->first.y) * frame->second};
  }
  core::util::Expected<WindowPoint> outer_size(std::string_view label) const override {
    auto frame = frame_of(label);
    if (!frame) return core::util::unexpected(frame.error());
    return WindowPoint{static_cast<double>(frame->first.width) * frame->second,
                       static_cast<double>(frame->first.height) * frame->second};
  }
  std::optional<double> scale_factor(std::string_view label) const override {
    return ask<double>(label, [](GtkWindow* w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w)); });
  }
  std::optional<bool> visible(std::string_view label) const override {
    return ask<bool>(label, [](GtkWindow* w) { return gtk_widget_get_visible(GTK_WIDGET(w)); });
  }
  std::optional<bool> focused(std::string_view label) const override {
    return ask<bool>(label, [](GtkWindow* w) { return gtk_window_is_active(w); });
  }
  std::optional<bool> minimized(std::string_view label) const override {
    GtkWindow* w = shell_.window(label);
    // The iconified state belongs to the GdkWindow, which exists only once the widget is realized.
    // Before that the answer is nullopt, as for an unknown label, and not false.
    GdkWindow* gdk = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
    if (gdk == nullptr) return std::nullopt;
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  core::util::Expected<void> request_close(std::string_view label) override {
    GtkWindow* w = shell_.window(label);
    if (w == nullptr) return core::util::unexpected("no window labelled " + std::string(label));
    // Success means that the close was requested, not that the window is gone. The request passes
    // through the delete-event handler set up in watch_window, so a page that holds closes may
    // still keep its window.
    gtk_window_close(w);
    return {};
  }
  void set_canvas(CanvasColor color) override { shell_.set_canvas(color); }

 private:
  // One query of the labelled window; nothing when there is no such window.
  template <class T, class F>
  std::optional<T> ask(std::string_view label, F query) const {
    GtkWindow* w = shell_.window(label);
    if (w == nullptr) return std::nullopt;
    return static_cast<T>(query(w));
  }
  // The outer frame in logical pixels, and the scale to physical ones.
  core::util::Expected<std::pair<GdkRectangle, int>> frame_of(std::string_view label) const {
    GtkWindow* w = shell_.window(label);
    if (w == nullptr) return core::util::unexpected("no window labelled " + std::string(label));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    // Without a GdkWindow there are no frame extents to read; a window that exists but is not
    // realized gets an error of its own, different from the one for an unknown label.
    if (gdk == nullptr) return core::util::unexpected(std::string("window is not realized"));
    GdkRectangle r;
    gdk_window_get_frame_extents(gdk, &r);
    return std::pair{r, gtk_widget_get_scale_factor(GTK_WIDGET(w))};
  }

  Shell& shell_;
};

class Shell::Host final : public WindowHost {
 public:
  explicit Host(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  void post(std::function<void(DesktopWindows&)> f) override {
    queue_->post(queue_, [f = std::move(f)](Shell& s) {
      // The Windows object lives for this one call on the main thread, so `f` must not keep the
      // reference it receives.
      Windows w(s);
      f(w);
    });
  }

 private:
  std::shared_ptr<Queue> queue_;
};

// A window's page as its outbox reaches it: batches as WebKit user messages to the
// shell's module in the web process, answers through the script replies.
class Shell::Link final : public PageLink {
 public:
  // Both references stay valid because the Window owns its Link and sits behind a unique_ptr, so
  // its address does not change when it moves into the window table.
  Link(Shell& shell, Window& window) : shell_(shell), window_(window) {}
  void send_batch(std::string events, std::string bytes, std::uint64_t ticket) override;
  void send_reply(std::uint64_t reply_id, const std::string& envelope) override;

 private:
  Shell& shell_;
  Window& window_;
};

// All the shell keeps for one open window. `link` is declared before `outbox` because the outbox
// is built on it: members are destroyed in reverse order, so the outbox goes first while its link
// still exists.
struct Shell::Window {
  std::uint64_t id = 0;
  std::string label;
  std::string nonce;
  GtkWindow* gtk = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Calls the page still waits on, by reply id. Each entry owns a reference to the WebKit reply
  // object and one to the JavaScript context; they are dropped either in Link::send_reply or, for
  // calls left unanswered, in window_destroyed.
  std::map<std::uint64_t, PendingReply> pending;
  std::unique_ptr<Link> link;
  std::unique_ptr<Outbox> outbox;
  // The last button press in the page, for the page's own move and resize drags.
  GdkEvent* last_press = nullptr;
  // The page listens for close requests: a close waits for the page's decision.
  bool holds_close = false;
  // What the page was last told (physical pixels; focus).
  int width = -1, height = -1;
  // Only changes are reported, so starting at false makes the first activation an event. In the
  // same way the size of -1 can match no real size, which makes the first configure-event count as
  // a resize.
  bool focused = false;
};

// One full outbox is enough, so a page that is slow to take its output in holds back the common
// queue for the other windows too. With no windows the answer is false.
bool Shell::outbox_full() const {
  return std::any_of(windows_.begin(), windows_.end(), [](const auto& w) { return w.second->outbox->full(); });
}

// ---------------------------------------------------------------------------------------

std::filesystem::path web_modules_dir() { return QUORVEL_WEB_MODULES_DIR; }

Shell::Shell(GtkApplication* app, ShellConfig config)
    : app_(app), config_(std::move(config)) {
  // The queue calls this to get itself drained. g_idle_add_full may be called from any thread and
  // runs the drain once on the main loop. The source owns a heap copy of the shared_ptr, so the
  // queue survives until then even if the shell does not. G_PRIORITY_DEFAULT puts the drain ahead
  // of GTK's redraws, which run at a lower priority.
  queue_ = std::make_shared<Queue>([](const std::shared_ptr<Queue>& queue) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          Shell::drain(*static_cast<std::shared_ptr<Queue>*>(data));
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Queue>(queue), [](gpointer p) { delete static_cast<std::shared_ptr<Queue>*>(p); });
  });
  queue_->attach(this);
  // The updater gets back to the main thread through a poster, which holds the queue alone, so a
  // late call after the shell's end does not reach a destroyed object.
  updates_ = std::make_unique<Updates>(updater_settings(config_), [poster = poster()](std::function<void()> f) {
    poster([f = std::move(f)](Shell&) { f(); });
  });
  emitter_ = std::make_shared<Emitter>(queue_);
  window_host_ = std::make_shared<Host>(queue_);
  const auto data = (config_.website_data_dir / "data").string();
  const auto cache = (config_.website_data_dir / "cache").string();
  data_manager_ = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                           data.c_str(), "base-cache-directory", cache.c_str(),
                                                           nullptr));
  web_context_ = webkit_web_context_new_with_website_data_manager(data_manager_);
  // WebKit reads the module directory and its start data when it launches a web process, so both
  // have to be set before the first view loads. The app origin goes along as the module's start
  // data.
  webkit_web_context_set_web_extensions_directory(web_context_, web_modules_dir().c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      web_context_, g_variant_new_string(std::string(kAppOrigin).c_str()));
  // The scheme handler gets `this` with no destroy notification, so the shell has to outlive the
  // requests of this context; the destructor closes the windows before it lets the context go.
  webkit_web_context_register_uri_scheme(web_context_, kAppScheme, &Shell::on_scheme_request, this, nullptr);
  auto* security = webkit_web_context_get_security_manager(web_context_);
  // Registered as secure, the pages count as a secure context, which some web features require;
  // registered as CORS-enabled, the scheme may be the target of cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  // One provider is shared by all the windows, so loading new text into it in set_canvas restyles
  // those already open.
  canvas_css_ = gtk_css_provider_new();
  const std::string css = canvas_css(canvas_);
  gtk_css_provider_load_from_data(canvas_css_, css.c_str(), -1, nullptr);
}

Shell::~Shell() {
  // The order matters. The flag comes first, so that closing the last window here does not start
  // the quit action; then the queue loses its target, so work still waiting finds no shell. The
  // loop ends because the destroy handler erases each window from the table. The web context is
  // released after the views that use it.
  tearing_down_ = true;
  queue_->detach();
  while (!windows_.empty()) {
    GtkWindow* w = windows_.begin()->second->gtk;
    gtk_widget_destroy(GTK_WIDGET(w));  // window_destroyed() erases it
  }
  g_clear_object(&web_context_);
  g_clear_object(&data_manager_);
  g_clear_object(&canvas_css_);
}

void Shell::post(std::function<void(Shell&)> f) const { queue_->post(queue_, std::move(f)); }

// Unlike post(), the returned function does not refer to the shell, so it may be kept and called
// after the shell's end.
Shell::Poster Shell::poster() const {
  return [queue = queue_](std::function<void(Shell&)> f) { queue->post(queue, std::move(f)); };
}

Shell::Window* Shell::find(std::uint64_t id) const {
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : it->second.get();
}

// A linear search by label. The first match is the only one, since create_window refuses a label
// already in use.
Shell::Window* Shell::find(std::string_view label) const {
  for (const auto& [id, w] : windows_) {
    if (w->label == label) return w.get();
  }
  return nullptr;
}

GtkWindow* Shell::window(std::string_view label) const {
  auto* w = find(label);
  return w ? w->gtk : nullptr;
}

WebKitWebView* Shell::web_view(std::string_view label) const {
  auto* w = find(label);
  return w ? w->view : nullptr;
}

std::vector<std::string> Shell::labels() const {
  std::vector<std::string> out;
  for (const auto& [id, w] : windows_) out.push_back(w->label);
  return out;
}

GtkWindow* Shell::focused_window() const {
  for (const auto& [id, w] : windows_) {
    if (gtk_window_is_active(w->gtk)) return w->gtk;
  }
  // With no active window, for example while another program has the focus, the first window in
  // the table stands in, so menu actions still have something to act on. The result is null only
  // when no window is open.
  return windows_.empty() ? nullptr : windows_.begin()->second->gtk;
}

WebKitWebView* Shell::focused_web_view() const {
  GtkWindow* g = focused_window();
  for (const auto& [id, w] : windows_) {
    if (w->gtk == g) return w->view;
  }
  return nullptr;
}

void Shell::set_canvas(CanvasColor color) {
  // Remembered as well as applied, because windows created later paint themselves from `canvas_`.
  // Open web views need their own repaint below: their background is a WebKit property that the
  // style sheet does not reach.
  canvas_ = color;
  const std::string css = canvas_css(color);
  gtk_css_provider_load_from_data(canvas_css_, css.c_str(), -1, nullptr);
  for (const auto& [id, w] : windows_) paint_canvas(w->view, color);
}

bool Shell::create_window(const WindowSpec& spec) {
  if (find(spec.label) != nullptr) return false;
  auto w = std::make_unique<Window>();
  // Ids count up and are not reused. If "main" is closed and opened again, an answer meant for the
  // old window finds no entry instead of landing in the new one with the same label.
  w->id = next_window_++;
  w->label = spec.label;
  w->nonce = make_nonce();
  w->link = std::make_unique<Link>(*this, *w);
  w->outbox = std::make_unique<Outbox>(*w->link);

  w->content = webkit_user_content_manager_new();
  const std::string source = bridge_script(spec.label, config_.os, w->nonce);
  const std::string pattern = std::string(kAppOrigin) + "*";
  const char* allow[] = {pattern.c_str(), nullptr};
  // The binding goes into the top frame alone, on app addresses alone, and before the page's own
  // scripts run, so they can call the back end from their first line. The window's nonce is part
  // of the script.
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(w->content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kMessageHandler, nullptr);
  using Ref = WindowRef;
  g_signal_connect_data(w->content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                        G_CALLBACK(&Shell::on_message), new Ref{this, w->id},
                        &free_ref, GConnectFlags(0));

  // The context and the content manager can be given to a web view only at construction, hence
  // g_object_new with properties. The shell keeps its own reference to the manager until
  // window_destroyed.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         w->content, nullptr));
  // Until the page has drawn, the view shows the canvas of the page's theme, not white.
  paint_canvas(w->view, canvas_);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, config_.development);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), this);
  // New windows are refused: no web view is ever handed back.
  g_signal_connect(w->view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     shell_log().info("새 창 요청 거부");
                     return nullptr;
                   }),
                   nullptr);
  if (!config_.development) {
    // The pages draw their own menus.
    g_signal_connect(w->view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
                       return TRUE;
                     }),
                     nullptr);
  }
  g_signal_connect(w->view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
                     shell_log().error("웹 프로세스 종료", {{"reason", static_cast<int>(reason)}});
                   }),
                   nullptr);
  g_signal_connect_data(w->view, "button-press-event",
                        G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer d) -> gboolean {
                          auto* r = static_cast<Ref*>(d);
                          if (auto* win = r->shell->find(r->id)) {
                            // GTK owns the event only while the signal runs, so a copy is kept and
                            // the copy of the previous press freed; window_destroyed frees the
                            // last one. Returning FALSE lets WebKit still see the press.
                            if (win->last_press) gdk_event_free(win->last_press);
                            win->last_press = gdk_event_copy(reinterpret_cast<GdkEvent*>(e));
                          }
                          return FALSE;
                        }),
                        new Ref{this, w->id}, &free_ref,
                        GConnectFlags(0));

  GtkWidget* win = gtk_application_window_new(app_);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(win), FALSE);
  w->gtk = GTK_WINDOW(win);
  gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(canvas_css_),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_window_set_title(w->gtk, spec.title.c_str());
  gtk_window_set_default_size(w->gtk, spec.width, spec.height);
  // The position is applied only when both coordinates are given; otherwise the window manager
  // places the window.
  if (spec.x && spec.y) gtk_window_move(w->gtk, *spec.x, *spec.y);
  if (spec.maximized) gtk_window_maximize(w->gtk);
  gtk_window_set_decorated(w->gtk, spec.decorated);
  if (config_.context && !config_.context->default_window_icon.rgba.empty()) {
    const auto& icon = config_.context->default_window_icon;
    // The pixels are RGBA with 8 bits per channel, so a row takes width * 4 bytes: 128 for an icon
    // 32 wide. The pixbuf borrows them without a copy and has no free function, so the application
    // context must outlive the windows; run() declares it before the shell.
    GdkPixbuf* pix = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                              icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(w->gtk, pix);
    g_object_unref(pix);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  watch_window(*w);
  g_signal_connect_data(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                          auto* r = static_cast<Ref*>(d);
                          r->shell->window_destroyed(r->id);
                        }),
                        new Ref{this, w->id}, &free_ref,
                        GConnectFlags(0));

  const std::string uri = std::string(kAppOrigin) + spec.page;
  Window* raw = w.get();
  // The window enters the table before the page loads and the widget is shown. Signal handlers
  // look it up by id, so events raised by either step would otherwise find nothing. `raw` is taken
  // beforehand because the move empties `w`.
  windows_.emplace(w->id, std::move(w));
  webkit_web_view_load_uri(raw->view, uri.c_str());
  gtk_widget_show_all(win);
  shell_log().info("창 생성", {{"label", spec.label}});
  return true;
}

void Shell::window_destroyed(std::uint64_t id) {
  auto it = windows_.find(id);
  if (it == windows_.end()) return;
  Window& w = *it->second;
  // Calls still unanswered are released without a value. Their commands may go on running;
  // answer() drops the results because the window id is no longer found.
  for (auto& [rid, p] : w.pending) {
    webkit_script_message_reply_unref(p.reply);
    g_object_unref(p.js);
  }
  if (w.last_press) gdk_event_free(w.last_press);
  g_clear_object(&w.content);
  shell_log().info("창 닫힘", {{"label", w.label}});
  // Frees the Window, so `w` must not be used after this. The erase also has to come before the
  // two steps below: the closed window's outbox must no longer count as full, and the emptiness
  // test must not see this window.
  windows_.erase(it);
  // What its full outbox held back goes on.
  queue_->resume(queue_);
  if (windows_.empty() && !tearing_down_ && on_windows_gone_) on_windows_gone_();
}

void Shell::page_gone(Window& w) {
  w.holds_close = false;
  // When the outbox asks for it, an empty job is posted. The job does nothing itself; it is there
  // to get the queue drained, and with it whatever waits delivered.
  if (w.outbox->page_gone()) post([](Shell&) {});
}

// For events that arise on the main thread: it delivers at once, where queue_event leaves that to
// the flush at the drain. `payload` must be JSON text, such as null or true.
void Shell::notify(Window& w, std::string_view event, const std::string& payload) {
  w.outbox->event(event, payload);
  w.outbox->deliver();
}

void Shell::watch_window(Window& w) {
  using Ref = WindowRef;
  auto connect = [&](gpointer instance, const char* signal, GCallback handler) {
    g_signal_connect_data(instance, signal, handler, new Ref{this, w.id}, &free_ref, GConnectFlags(0));
  };
  // A close the page listens for is held back and handed to the page, which destroys
  // the window itself or keeps it; without a listener the window closes.
  connect(w.gtk, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
            auto* r = static_cast<Ref*>(d);
            Window* win = r->shell->find(r->id);
            if (win == nullptr || !win->holds_close) return FALSE;
            r->shell->notify(*win, kCloseRequestedEvent, "null");
            return TRUE;
          }));
  connect(w.gtk, "configure-event", G_CALLBACK((+[](GtkWidget* widget, GdkEventConfigure* e, gpointer d) -> gboolean {
            auto* r = static_cast<Ref*>(d);
            Window* win = r->shell->find(r->id);
            if (win == nullptr) return FALSE;
            // GTK reports logical sizes and the page is told physical ones: 1200 x 800 at scale 2
            // is sent as 2400 x 1600. The signal also comes for moves, which is why the last size
            // sent is compared. FALSE is returned throughout so that GTK still does its own
            // layout.
            const int scale = gtk_widget_get_scale_factor(widget);
            const int width = e->width * scale, height = e->height * scale;
            if (width == win->width && height == win->height) return FALSE;  // a move
            win->width = width;
            win->height = height;
            r->shell->notify(*win, kResizedEvent, Json{{"height", height}, {"width", width}}.dump());
            return FALSE;
          })));
  connect(w.gtk, "notify::is-active", G_CALLBACK(+[](GtkWindow* gw, GParamSpec*, gpointer d) {
            auto* r = static_cast<Ref*>(d);
            Window* win = r->shell->find(r->id);
            const bool active = gtk_window_is_active(gw);
            if (win == nullptr || active == win->focused) return;
            win->focused = active;
            r->shell->notify(*win, kFocusChangedEvent, active ? "true" : "false");
          }));
  // A new document starts without listeners, and a page that crashed cannot answer:
  // either way the window closes normally again.
  connect(w.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer d) {
            auto* r = static_cast<Ref*>(d);
            Window* win = r->shell->find(r->id);
            // Only the start of a load counts. The later stages of the same load come when the new
            // page may already have registered its listeners, and resetting then would lose them.
            if (win != nullptr && event == WEBKIT_LOAD_STARTED) r->shell->page_gone(*win);
          }));
  connect(w.view, "web-process-terminated", G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer d) {
            auto* r = static_cast<Ref*>(d);
            if (Window* win = r->shell->find(r->id)) r->shell->page_gone(*win);
          }));
}

// ---------------------------------------------------------------------------------------
// Serving the page.

void Shell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!same_origin(uri) || self->config_.context == nullptr) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not the app origin");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = self->config_.context->serve(path ? path : "/");
  if (!served) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  // The size is read before the move on the next line, after which the old vector no longer holds
  // the body.
  const gsize size = served->body.size();
  auto* body = new std::vector<std::uint8_t>(std::move(served->body));
  // The body is not copied: GBytes wraps the heap vector and deletes it when its last reference
  // goes. The stream takes a reference of its own, so the unref below does not free data WebKit
  // has yet to read.
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), size,
                                             [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                             body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->mime_type.c_str());
  // Makes WebKit keep to the declared type instead of guessing one from the content.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
  auto* self = static_cast<Shell*>(data);
  (void)self;
  // Responses are handled first because the cast below holds only for navigation and new-window
  // decisions; a response decision is a different GObject type. TRUE tells WebKit that the
  // decision has been made here.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // The type is tested too, so a request for a new window is refused even for the app's own
  // addresses.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (same_origin(uri) || own_blob(uri))) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  const std::string target = uri ? uri : "";
  const bool user = webkit_navigation_action_is_user_gesture(action);
  shell_log().info(type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "새 창 요청 거부" : "앱 밖으로의 탐색 거부",
             {{"scheme", scheme_of(target)}, {"user_gesture", user ? "true" : "false"}});
  // A link the user followed out of the app opens in the system's handler instead.
  if (user) {
    // The callback runs on the blocking pool, not the main thread, so it must not touch the shell;
    // it captures nothing and only logs. A missing address arrives as an empty text, which is
    // refused as it is not a web address.
    open_outside(target, [](core::util::Expected<void> opened) {
      if (!opened) shell_log().warn("외부 URL 열기 실패", {{"error", opened.error()}});
    });
  }
  return TRUE;
}

// ---------------------------------------------------------------------------------------
// Invocations.

gboolean Shell::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* ref = static_cast<WindowRef*>(data);
  Window* w = ref->shell->find(ref->id);
  // FALSE leaves the message unhandled when the window is already gone. TRUE promises WebKit an
  // answer later, which works because handle_message takes its own reference to the reply.
  if (w == nullptr) return FALSE;
  ref->shell->handle_message(*w, value, reply);
  return TRUE;
}

void Shell::handle_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  const std::uint64_t rid = next_reply_++;
  // The call is entered before any check, because refusals are answered through the same table.
  // Both objects are referenced, since the signal's own hold on them ends when the handler returns
  // and the answer comes later.
  w.pending.emplace(rid, PendingReply{webkit_script_message_reply_ref(reply),
                                      JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
  // Refusals take the queue like any other answer, so they keep their place among the events and
  // replies already posted.
  auto refuse = [&](std::string text) { answer_later(w.id, rid, core::util::unexpected(std::move(text))); };

  if (!same_origin(webkit_web_view_get_uri(w.view))) {
    shell_log().warn("앱 밖의 페이지에서 온 호출 거부", {{"window", w.label}});
    return refuse("invocation refused: not the app's page");
  }
  if (!jsc_value_is_string(value)) return refuse("invalid invocation: expected a JSON text");
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  auto inv = parse_invocation(text, InvocationRules{.nonce = w.nonce});
  if (!inv) {
    switch (inv.error().kind) {
      case InvocationError::Kind::Nonce:
        shell_log().warn("창 확인값이 맞지 않는 호출 거부", {{"window", w.label}});
        return refuse("invocation refused: not from this window's page");
      case InvocationError::Kind::MissingCmd:
        return refuse("invalid invocation: `cmd` must be a string");
      case InvocationError::Kind::Malformed:
        break;
    }
    return refuse("invalid invocation: " + inv.error().text);
  }
  // `name` and `args` refer into `inv` and are valid only until this method returns.
  const std::string& name = inv->cmd;
  Json& args = inv->args;
  // Platform commands are checked against the calling window's label before a handler runs, so the
  // same call may be allowed in one window and refused in another. Other names go to the registry,
  // which gets the label as well.
  if (config::Capability::is_platform_command(name)) {
    if (auto allowed = config::Capability::check(w.label, name); !allowed) return refuse(allowed.error());
    return handle_plugin(w, rid, name, args);
  }
  // run() takes the registry away once the main loop has ended, while windows may still be open. A
  // call arriving then is answered as not found.
  if (registry_ == nullptr) return refuse(command_not_found(name));
  registry_->dispatch(name, args, w.label, reply_for(w.id, rid));
}

// The returned function holds the queue and two ids and no pointer to a window, so a command may
// call it from any thread and at any time, even after the window or the shell is gone.
Reply Shell::reply_for(std::uint64_t window_id, std::uint64_t reply_id, bool aside) const {
  return [queue = queue_, window_id, reply_id, aside](CommandResult result) {
    queue->post(queue, [window_id, reply_id, aside, result = std::move(result)](Shell& s) {
      s.answer(window_id, reply_id, result, aside);
    });
  };
}

void Shell::answer_later(std::uint64_t window_id, std::uint64_t reply_id, const CommandResult& result) const {
  reply_for(window_id, reply_id)(result);
}

void Shell::answer(std::uint64_t window_id, std::uint64_t reply_id, const CommandResult& result, bool aside) {
  Window* w = find(window_id);
  // A late answer, to a closed window or a call already answered, is dropped. The entry leaves
  // `pending` only when the reply is really sent, so two answers in quick succession both pass
  // this test; the lookup in Link::send_reply then stops the second.
  if (w == nullptr || !w->pending.contains(reply_id)) return;
  w->outbox->reply(reply_id, envelope(result), aside);
}

void Shell::queue_event(std::optional<std::string_view> label, std::string_view event, const std::string& payload) {
  for (auto& [id, w] : windows_) {
    // Without a label each window gets the event. With a label no window has, the event goes
    // nowhere and no error is raised.
    if (label && w->label != *label) continue;
    w->outbox->event(event, payload);
  }
}

void Shell::queue_output(std::string payload, OutputBytes bytes, std::shared_ptr<const void> consumed) {
  // Each window's outbox gets its own share of the same output, which is why nothing is moved here
  // although the arguments come by value.
  for (auto& [id, w] : windows_) w->outbox->output(payload, bytes, consumed);
}

void Shell::flush() {
  for (auto& [id, w] : windows_) {
    if (!w->outbox->empty()) w->outbox->deliver();
  }
}

void Shell::Link::send_batch(std::string events, std::string side, std::uint64_t ticket) {
  // Which batch an answer of the page is for. The queue outlives the shell; its target
  // says whether the shell still does.
  struct BatchAnswer {
    // The callback below may run after the window or the shell is gone, so it gets the queue and
    // plain numbers and looks both up again.
    std::shared_ptr<Queue> queue;
    std::uint64_t window;
    std::uint64_t ticket;
  };
  // The bytes go as they are, owned by the message: the module in the web process
  // copies them once into the page's heap.
  auto* owned = new std::string(std::move(side));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  // `s` takes the events as UTF-8 text, while `@ay` takes the ready-made byte array, whose
  // floating reference the tuple adopts. TRUE says that the data is in normal form, which holds
  // for any array of bytes.
  GVariant* params = g_variant_new("(s@ay)", events.c_str(),
                                   g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE));
  g_bytes_unref(bytes);
  webkit_web_view_send_message_to_page(
      window_.view, webkit_user_message_new(webext::kDeliverMessage, params), nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        // Takes ownership of the record made for this batch, so it is freed on each way out, and
        // with it this hold on the queue.
        std::unique_ptr<BatchAnswer> answer(static_cast<BatchAnswer*>(data));
        GError* error = nullptr;
        if (WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
          g_object_unref(reply);
        } else if (g_error_matches(error, WEBKIT_USER_MESSAGE_ERROR, WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE)) {
          // The web process runs without the shell's module: its page gets no events.
          shell_log().error("웹 프로세스 모듈 없음: 이벤트 전달 불가");
        }
        g_clear_error(&error);
        // Reached after a failed send as well, so the outbox hears of its ticket either way. The
        // target is null once the shell has been destroyed.
        Shell* shell = answer->queue->target();
        Window* win = shell ? shell->find(answer->window) : nullptr;
        // Through the queue, whose drain delivers what waits: never inside a delivery
        // that is under way.
        if (win != nullptr && win->outbox->answered(answer->ticket)) shell->post([](Shell&) {});
      },
      new BatchAnswer{shell_.queue_, window_.id, ticket});
}

void Shell::Link::send_reply(std::uint64_t reply_id, const std::string& envelope) {
  auto it = window_.pending.find(reply_id);
  if (it == window_.pending.end()) return;
  // The string has to be created in the JavaScript context the call came from, which is why that
  // context was kept with the reply. Once sent, both references are dropped and the entry erased,
  // so a reply id is answered at most once.
  JSCValue* v = jsc_value_new_string(it->second.js, envelope.c_str());
  webkit_script_message_reply_return_value(it->second.reply, v);
  g_object_unref(v);
  webkit_script_message_reply_unref(it->second.reply);
  g_object_unref(it->second.js);
  window_.pending.erase(it);
}

void Shell::handle_plugin(Window& w, std::uint64_t rid, const std::string& cmd, const Json& args) {
  // Captures the window's id and the queue, so a handler may keep it and call it from another
  // thread. The window is looked up again when the event is due; labels are unique, so passing its
  // label on reaches this window alone.
  auto notify = [queue = queue_, window = w.id](std::string event, std::string payload) {
    queue->post(queue, [window, event = std::move(event), payload = std::move(payload)](Shell& s) {
      if (Window* target = s.find(window)) s.queue_event(target->label, event, payload);
    });
  };
  // Much of this is borrowed: the outbox, `holds_close` and `last_press` belong to the window, and
  // the name and arguments to the parsed invocation. A handler that finishes later must copy what
  // it needs and keep just the reply and notify functions, which hold no reference to the window.
  PluginCall call{config_,     [this] { return labels(); }, *updates_,          *w.outbox,
                  w.gtk,       w.view,                      w.last_press,       w.holds_close,
                  w.id,        cmd,                         args,               reply_for(w.id, rid),
                  reply_for(w.id, rid, true), notify};
  run_plugin(call);
}

}  // namespace quorvel::app::shell
