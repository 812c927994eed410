#pragma once
// The desktop shell: windows by label, each a WebKitGTK web view showing the embedded
// page from the app's own secure scheme, and the binding between each page and the
// command registry.
//
// - Pages are served from the asset table under "quorvel://localhost/" with their
//   MIME type, the content security policy and "X-Content-Type-Options: nosniff".
// - A page invokes through one script-message handler with reply. An invocation is
//   taken only from the window's own page at the app origin carrying that window's
//   nonce; application commands go to the registry (run on Asio), platform commands
//   ("plugin:…") pass the capability and run here on the main thread.
// - Replies and events reach a page on the main thread through one FIFO: whatever was
//   posted first is delivered first (main/delivery). Event payloads travel as data,
//   never as script.
// - Navigation stays on the app origin; new windows are refused; an outside http(s)
//   or mailto link the user followed goes to the system opener.
//
// Thread-safety: post(), emitter() and the emitter itself may be used from any thread;
// everything else on the GTK main thread only.
#include "lib/events.hpp"
#include "lib/registry.hpp"
#include "lib/window_canvas.hpp"
#include "lib/windows.hpp"
#include "main/bridge_script.hpp"
#include "main/delivery.hpp"
#include "main/shell_config.hpp"
#include "main/updates.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::app::shell {

// The folder of the shell's module for the web processes, which hands the pages their
// events.
std::filesystem::path web_modules_dir();

struct WindowSpec {
  std::string label;
  std::string page;  // relative to the app origin
  std::string title;
  int width = 800;   // inner size, logical pixels
  int height = 600;
  std::optional<int> x, y;  // logical pixels; the window manager's choice without them
  // false: the page draws the title bar and the window buttons.
  bool decorated = true;
  bool maximized = false;
};

inline constexpr std::string_view kAppOrigin = "quorvel://localhost/";
inline constexpr const char* kAppScheme = "quorvel";

class Shell {
 public:
  Shell(GtkApplication* app, ShellConfig config);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Pages' events; usable from any thread.
  std::shared_ptr<EventEmitter> emitter() const { return emitter_; }
  // The windows as command bodies use them; usable from any thread.
  std::shared_ptr<WindowHost> window_host() const { return window_host_; }
  // The registry that answers application commands; set before the first window.
  void set_registry(const Registry* registry) { registry_ = registry; }

  // Runs `f` on the main thread after everything posted before it.
  void post(std::function<void(Shell&)> f) const;
  // post() through a handle that may outlive the shell: once the shell is gone, what it
  // is given is dropped. Usable from any thread.
  using Poster = std::function<void(std::function<void(Shell&)>)>;
  Poster poster() const;

  bool create_window(const WindowSpec& spec);
  // The colour every window and web view shows where its page has not drawn (the dark
  // canvas until set): the open windows take it at once, new ones from their first frame.
  void set_canvas(CanvasColor color);
  GtkWindow* window(std::string_view label) const;
  WebKitWebView* web_view(std::string_view label) const;
  std::vector<std::string> labels() const;
  // Runs on the main thread when the last window is gone (never while the shell itself
  // is torn down).
  void set_on_windows_gone(std::function<void()> f) { on_windows_gone_ = std::move(f); }
  // The active window, else the first one; null without windows.
  GtkWindow* focused_window() const;
  WebKitWebView* focused_web_view() const;

  GtkApplication* application() const { return app_; }
  const ShellConfig& config() const { return config_; }

 private:
  struct Window;
  class Link;
  using Queue = MainQueue<Shell>;
  class Emitter;
  class Windows;
  class Host;
  struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* js = nullptr;
  };

  Window* find(std::uint64_t id) const;
  Window* find(std::string_view label) const;

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  void handle_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
  void handle_plugin(Window& w, std::uint64_t reply_id, const std::string& cmd, const nlohmann::json& args);
  void window_destroyed(std::uint64_t id);
  // Connects the window's notifications to its page.
  void watch_window(Window& w);
  // A new document starts without listeners, and a page that crashed cannot answer.
  void page_gone(Window& w);
  // Sends a notification to one window's page now, after what was queued for it.
  void notify(Window& w, std::string_view event, const std::string& payload);

  // Queues the answer of an invocation; delivered in order with the window's events, or
  // `aside` of them.
  void answer(std::uint64_t window_id, std::uint64_t reply_id, const CommandResult& result, bool aside = false);
  void answer_later(std::uint64_t window_id, std::uint64_t reply_id, const CommandResult& result) const;
  Reply reply_for(std::uint64_t window_id, std::uint64_t reply_id, bool aside = false) const;
  void queue_event(std::optional<std::string_view> label, std::string_view event, const std::string& payload);
  void queue_output(std::string payload, OutputBytes bytes, std::shared_ptr<const void> consumed);
  // Runs what the queue holds while no window's outbox is full, then delivers.
  static void drain(const std::shared_ptr<Queue>& queue);
  bool outbox_full() const;
  void flush();

  GtkApplication* app_;
  ShellConfig config_;
  const Registry* registry_ = nullptr;
  WebKitWebsiteDataManager* data_manager_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<EventEmitter> emitter_;
  std::shared_ptr<WindowHost> window_host_;
  std::map<std::uint64_t, std::unique_ptr<Window>> windows_;
  std::uint64_t next_window_ = 1;
  std::uint64_t next_reply_ = 1;
  std::function<void()> on_windows_gone_;
  bool tearing_down_ = false;
  std::unique_ptr<Updates> updates_;
  CanvasColor canvas_ = kDefaultCanvas;
  GtkCssProvider* canvas_css_ = nullptr;
};

}  // namespace quorvel::app::shell
