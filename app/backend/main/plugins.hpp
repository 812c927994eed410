#pragma once
// The platform calls ("plugin:<family>|<op>"): the OS name, the window controls of the
// calling window, dialogs and the opener. Each call is described (name, arguments,
// answer) in lib/plugin_calls, and one table here maps each described name to its
// handler; a call gets added by adding both. Handlers run on the GTK main thread, after
// the capability check.
#include "lib/registry.hpp"
#include "main/delivery.hpp"
#include "main/shell_config.hpp"
#include "main/updates.hpp"
#include "util/expected.hpp"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::app::shell {

// One platform call from one window's page, as its handler sees it.
struct PluginCall {
  const ShellConfig& config;
  // The open windows' labels.
  std::function<std::vector<std::string>()> labels;
  Updates& updates;
  // The calling window's outbox: its output the page has not taken in yet.
  Outbox& outbox;
  GtkWindow* window;
  WebKitWebView* view;
  GdkEvent* last_press;  // the page's last button press, or null
  bool& holds_close;     // the page listens for close requests
  std::uint64_t window_id;
  std::string_view name;
  const nlohmann::json& args;
  Reply reply;  // answers the page in order with its events; usable from any thread
  // Answers at once, without ending the batch of events being built (the binding's own
  // reports, whose answers it does not wait for in order); usable from any thread.
  Reply aside;
  // An event to the calling window's page, in order with the others; usable from any thread.
  Updates::Notify notify;

  void done(CommandResult result) const { reply(std::move(result)); }
};

using PluginHandler = void (*)(PluginCall&);

// The handler of a described platform call; null when this platform has none.
PluginHandler find_plugin(std::string_view name);
// Where the handlers and the descriptions disagree: a described call without a handler,
// a handler of a call not described, a call with two handlers. Empty when they agree.
std::vector<std::string> plugin_binding_faults();
// Answers the call through its handler, or with the platform's "not available" text.
void run_plugin(PluginCall& call);

// Hands a web address to the system's opener on the blocking pool (the opener is waited
// for); `done` runs there too. Anything but an http(s) address is refused at once.
void open_outside(std::string url, std::function<void(core::util::Expected<void>)> done);

}  // namespace quorvel::app::shell
