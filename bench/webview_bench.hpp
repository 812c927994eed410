#pragma once
// Shared by the benchmarks that run a script in a page of the desktop shell: the script
// (the body of an async function) starts once the page has loaded, and the JSON it
// returns is kept before the program quits.
#include "util/json_reader.hpp"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace quorvel::bench {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct PageScript {
  std::string js;
  nlohmann::json* result;
  GApplication* app;
};

inline void on_page_script_done(GObject* source, GAsyncResult* done, gpointer data) {
  auto* run = static_cast<PageScript*>(data);
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), done, &error);
  if (v) {
    char* text = jsc_value_to_json(v, 0);
    if (text) {
      auto parsed = core::util::json::parse(text);
      if (parsed) *run->result = std::move(*parsed);
      g_free(text);
    }
    g_object_unref(v);
  } else {
    std::fprintf(stderr, "bench page failed: %s\n", error ? error->message : "?");
    g_clear_error(&error);
  }
  g_application_quit(run->app);
}

// Runs `js` in `view` when its page has loaded; `*result` gets what it returned (it
// stays as it was when the script failed), then `app` quits.
inline void run_when_loaded(WebKitWebView* view, GApplication* app, std::string js, nlohmann::json* result) {
  auto* run = new PageScript{std::move(js), result, app};
  g_signal_connect_data(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer data) {
        if (e != WEBKIT_LOAD_FINISHED) return;
        auto* r = static_cast<PageScript*>(data);
        webkit_web_view_call_async_javascript_function(v, r->js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                       &on_page_script_done, r);
      }),
      run, +[](gpointer data, GClosure*) { delete static_cast<PageScript*>(data); }, GConnectFlags(0));
}

}  // namespace quorvel::bench
