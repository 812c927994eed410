#include "main/run.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fmt/format.h>
#include <thread>

#include "commands/commands.hpp"
#include "commands/mcp_access.hpp"
#include "commands/page_events.hpp"
#include "lib/app_data_dir.hpp"
#include "lib/window_canvas.hpp"
#include "main/geometry.hpp"
#include "main/menu.hpp"
#include "main/shell.hpp"
#include "util/blocking.hpp"
#include "util/child_process.hpp"
#include "util/log.hpp"
#include "webext/page_delivery.hpp"

namespace quorvel::app::shell {

namespace {

core::util::log::Logger& run_log() { return core::util::log::Logger::get("quorvel_app::main"); }

constexpr std::size_t kContextStack = std::size_t{8} << 20;
constexpr int kMainWidth = 1200;
constexpr int kMainHeight = 800;
constexpr std::chrono::milliseconds kSettle{1000};
// How long the orderly stop may take before the program ends regardless (a stdio MCP
// server alone is given 5 s).
constexpr std::chrono::seconds kStopLimit{20};
// How long the quit waits for blocking jobs still running.
constexpr std::chrono::seconds kBlockingJobsAtQuit{2};
// How long the sessions left at quit may take to end.
constexpr std::chrono::seconds kSessionsEndLimit{2};

struct ContextJob {
  std::function<core::util::Expected<config::AppContext>()> build;
  std::optional<config::AppContext> context;
  std::string failure;
};

void* build_context_thread(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  try {
    auto built = job->build ? job->build() : config::build_app_context();
    if (built) {
      job->context = std::move(*built);
    } else {
      job->failure = built.error();
    }
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown exception";
  }
  return nullptr;
}

// The context on its own 8 MiB thread; the caller waits for it.
config::AppContext build_context_on_big_stack(ContextJob& job) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "fatal: unable to create thread with 8MiB stack\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "fatal: the generated application context panicked during creation: %s\n",
                 job.failure.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*job.context);
}

WindowSpec configured_window(const config::WindowConfig& c) {
  WindowSpec s;
  s.label = c.label;
  s.page = c.url;
  s.title = c.title;
  s.width = static_cast<int>(c.width);
  s.height = static_cast<int>(c.height);
  // Overlay: the page draws under the title bar; here it draws the whole title bar.
  s.decorated = c.title_bar_style == config::TitleBarStyle::visible;
  return s;
}

struct App {
  GtkApplication* gtk = nullptr;
  const config::AppContext* context = nullptr;
  std::unique_ptr<Shell> shell;
  std::function<void(Shell&)> on_ready;
  bool started = false;
  bool stopping = false;
  // What the orderly stop works with: the pool, the core and the pages' events.
  boost::asio::any_io_executor executor;
  AppState state;
  std::shared_ptr<EventEmitter> events;
  // Whether "main" existed when the menu was installed: only then do activations
  // reach the pages.
  bool main_at_setup = false;
  // Where the main window's geometry is kept across starts.
  std::filesystem::path data_dir;
};

// The main window; at start-up at the size, place and state it had when it last went.
// Either way its geometry is kept from then on.
bool create_main_window(App& app, WindowSpec spec, bool restore) {
  if (restore) {
    if (auto saved = load_geometry(app.data_dir)) apply_geometry(spec, *saved);
  }
  if (!app.shell->create_window(spec)) return false;
  if (GtkWindow* main = app.shell->window("main")) watch_geometry(main, app.data_dir);
  return true;
}

// A second launch (the dock icon's counterpart): show and focus "main", or create it
// anew at 1200 × 800 with a normal title bar (a mini window may still be open).
void reopen(App& app) {
  Shell& shell = *app.shell;
  if (app.stopping) {
    run_log().info("종료 중이라 창을 열지 않음");
    return;
  }
  if (GtkWindow* main = shell.window("main")) {
    gtk_widget_show(GTK_WIDGET(main));
    gtk_window_present(main);
    return;
  }
  WindowSpec spec;
  spec.label = "main";
  spec.page = "index.html";
  spec.title = app.context->config.identity.product_name;
  spec.width = kMainWidth;
  spec.height = kMainHeight;
  spec.decorated = true;
  if (!create_main_window(app, spec, false)) run_log().warn("main 창을 다시 만들지 못함");
}

// The orderly stop's own calls into the core, each run on the pool.
template <class T>
using Task = boost::asio::awaitable<core::util::Expected<T>>;

Task<std::vector<std::string>> open_sessions(AppState state) {
  auto op = state.core->lock();
  auto core = co_await std::move(op);
  std::vector<std::string> ids;
  for (const auto* info : core->session_manager.list_sessions()) ids.push_back(info->id);
  co_return ids;
}

Task<void> close_open_session(AppState state, std::shared_ptr<EventEmitter>, std::string session_id) {
  auto close = commands::close_one_session(std::move(state), std::move(session_id));
  co_await std::move(close);
  co_return core::util::Expected<void>{};
}

Task<void> stop_relay(AppState state) {
  auto op = state.core->lock();
  auto core = co_await std::move(op);
  core->mcp_relay.stop();
  co_return core::util::Expected<void>{};
}

// The MCP servers running or starting.
Task<std::vector<std::string>> live_servers(AppState state) {
  using ServerState = core::mcp::types::McpServerStatus::State;
  auto op = commands::mcp_registry(std::move(state));
  auto registry = co_await std::move(op);
  auto op2 = registry->lock();
  auto reg = co_await std::move(op2);
  std::vector<std::string> ids;
  for (const auto& server : reg->list_servers()) {
    const auto s = server.status.state;
    if (s == ServerState::running || s == ServerState::starting) ids.push_back(server.config.id);
  }
  co_return ids;
}

// Ends the program in order: every session (its shell or connection, with its
// forwards), then the relay, then every MCP server still running, each as its own
// command would do it; then the main loop. Whatever has not ended after kStopLimit is
// left to the process's end.
class OrderlyStop : public std::enable_shared_from_this<OrderlyStop> {
 public:
  explicit OrderlyStop(App& app) : app_(app), post_(app.shell->poster()) {}

  void start() {
    run_log().info("프로그램 종료: 세션과 서버를 정리함");
    auto self = shared_from_this();
    timer_ = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(kStopLimit.count()),
        [](gpointer p) -> gboolean {
          auto& me = *static_cast<std::shared_ptr<OrderlyStop>*>(p);
          me->timer_ = 0;
          run_log().warn("정리가 제한 시간 안에 끝나지 않음");
          me->finish();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<OrderlyStop>(self), [](gpointer p) { delete static_cast<std::shared_ptr<OrderlyStop>*>(p); });
    each("list_sessions", open_sessions(app_.state), "close_session", &close_open_session, [self] {
      self->run<void>("mcp_stop_relay", stop_relay(self->app_.state), [self](const core::util::Expected<void>&) {
        self->each("mcp_list_servers", live_servers(self->app_.state), "mcp_stop_server", &commands::stop_mcp_server,
                   [self] { self->finish(); });
      });
    });
  }

 private:
  using Act = Task<void> (*)(AppState, std::shared_ptr<EventEmitter>, std::string);

  // Runs `task` on the pool; `then` runs on the main thread with its outcome, unless the
  // shell is gone by then. `what` names the step in the text of an escaped exception.
  template <class T>
  void run(const char* what, Task<T> task, std::function<void(const core::util::Expected<T>&)> then) {
    boost::asio::co_spawn(app_.executor, std::move(task),
                          [post = post_, what, then = std::move(then)](std::exception_ptr e, core::util::Expected<T> r) {
                            if (e) r = core::util::unexpected(fmt::format("command {} failed", what));
                            post([then, r = std::move(r)](Shell&) { then(r); });
                          });
  }

  // Runs `list`, then `act` for every id it gave, all at once, and `then` when each has
  // ended.
  void each(const char* list_name, Task<std::vector<std::string>> list, const char* act_name, Act act,
            std::function<void()> then) {
    auto self = shared_from_this();
    run<std::vector<std::string>>(
        list_name, std::move(list),
        [self, act_name, act, then](const core::util::Expected<std::vector<std::string>>& ids) {
          if (!ids || ids->empty()) return then();
          auto left = std::make_shared<std::size_t>(ids->size());
          for (const auto& id : *ids) {
            self->run<void>(act_name, act(self->app_.state, self->app_.events, id),
                            [left, then, act_name, id](const core::util::Expected<void>& r) {
                              if (!r) run_log().warn("정리 실패", {{"command", act_name}, {"id", id}, {"error", r.error()}});
                              if (--*left == 0) then();
                            });
          }
        });
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    if (timer_ != 0) g_source_remove(timer_);
    timer_ = 0;
    g_application_quit(G_APPLICATION(app_.gtk));
  }

  App& app_;
  Shell::Poster post_;
  guint timer_ = 0;
  bool finished_ = false;
};

// Quit, and the last window gone: once, on the main thread.
void stop_program(App& app) {
  if (app.stopping) return;
  app.stopping = true;
  std::make_shared<OrderlyStop>(app)->start();
}

std::optional<std::string> setup(App& app) {
  Shell& shell = *app.shell;
  app.main_at_setup = shell.window("main") != nullptr;
  PredefinedActions actions;
  auto* s = &shell;
  actions.about = [s] {
    const auto& id = s->config().context->config.identity;
    gtk_show_about_dialog(s->focused_window(), "program-name", id.product_name.c_str(), "version",
                          id.version.c_str(), nullptr);
  };
  actions.hide = [s] {
    for (const auto& l : s->labels()) gtk_widget_hide(GTK_WIDGET(s->window(l)));
  };
  actions.quit = [a = &app] { stop_program(*a); };
  actions.close_window = [s] {
    if (auto* w = s->focused_window()) gtk_window_close(w);
  };
  actions.minimize = [s] {
    if (auto* w = s->focused_window()) gtk_window_iconify(w);
  };
  actions.maximize = [s] {
    if (auto* w = s->focused_window()) gtk_window_is_maximized(w) ? gtk_window_unmaximize(w) : gtk_window_maximize(w);
  };
  actions.fullscreen = [s] {
    auto* w = s->focused_window();
    if (!w) return;
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
    if (g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_FULLSCREEN)) {
      gtk_window_unfullscreen(w);
    } else {
      gtk_window_fullscreen(w);
    }
  };
  actions.edit = [s](std::string_view command) {
    if (auto* v = s->focused_web_view()) webkit_web_view_execute_editing_command(v, std::string(command).c_str());
  };
  const bool main_present = app.main_at_setup;
  auto emitter = shell.emitter();
  return install_menu(
      app.gtk,
      [main_present, emitter](std::string_view id) {
        if (!main_present) return;
        emitter->emit_all(commands::events::kMenuEvent, RawJson::of(nlohmann::json(std::string(id))));
      },
      std::move(actions));
}

void on_activate(GApplication*, gpointer data) {
  auto& app = *static_cast<App*>(data);
  if (app.started) {
    reopen(app);
    return;
  }
  app.started = true;
  for (const auto& w : app.context->config.windows) {
    if (w.label == "main") {
      create_main_window(app, configured_window(w), true);
    } else {
      app.shell->create_window(configured_window(w));
    }
  }
  if (auto error = setup(app)) {
    std::fprintf(stderr, "fatal: Failed to setup app: %s\n", error->c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  if (app.on_ready) app.on_ready(*app.shell);
}

// Runs the main loop a little longer after the last web view is gone.
void settle_web_processes() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(kSettle.count(), [](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  }, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

}  // namespace

int run(int argc, char** argv, RunOptions options) {
  core::util::reset_child_exit_signal();
  core::util::log::init({.output = options.log_to_stderr ? core::util::log::Output::stderr_stream
                                                          : core::util::log::Output::stdout_stream});
  (void)argc;
  (void)argv;
  const auto identifier = config::default_app_config().identity.identifier;
  GtkApplication* gtk = gtk_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(gtk), nullptr, &error)) {
    std::fprintf(stderr, "fatal: failed to build the application: %s\n", error ? error->message : "unknown");
    g_clear_error(&error);
    g_object_unref(gtk);
    return 1;
  }
  if (g_application_get_is_remote(G_APPLICATION(gtk))) {
    // Another instance runs: it brings its main window back; this one builds nothing.
    // The request leaves on GDBus's own thread: it is written out before this process ends,
    // or a loaded machine loses it.
    g_application_activate(G_APPLICATION(gtk));
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gtk))) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    g_object_unref(gtk);
    return 0;
  }
  if (const auto module = web_modules_dir() / webext::kModuleFile;
      !std::filesystem::is_regular_file(module)) {
    // Without it the pages would open and never hear of anything the back end does.
    std::fprintf(stderr, "fatal: the web process module is missing: %s\n", module.c_str());
    g_object_unref(gtk);
    return 1;
  }

  // The runtime, then the core once, before any window exists (its MCP servers do their
  // I/O on the runtime, which outlives it), then the registry on the same pool.
  // Local terminals read and hand on their output on a thread of their own; declared
  // before the pool, so it outlives the pool its tasks post to.
  core::util::IoThread terminals("qv-terminals");
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  boost::asio::thread_pool pool(threads);
  AppState state = AppState::create(pool.get_executor());

  ContextJob job{options.build_context, std::nullopt, {}};
  config::AppContext context = build_context_on_big_stack(job);

  App app;
  app.gtk = gtk;
  app.context = &context;
  app.on_ready = std::move(options.on_ready);
  ShellConfig shell_config;
  shell_config.context = &context;
  auto data_dir = app_data_dir();
  if (!data_dir) {
    run_log().error("애플리케이션 데이터 디렉토리 없음", {{"error", data_dir.error()}});
    data_dir = std::filesystem::path(g_get_user_data_dir()) / identifier;
  }
  shell_config.website_data_dir = *data_dir / "webview";
  app.data_dir = *data_dir;
#ifdef QUORVEL_DEVELOPMENT_BUILD
  shell_config.development = true;
#endif
  app.shell = std::make_unique<Shell>(gtk, std::move(shell_config));
  // The first paint of every window is the canvas of the theme the page last applied.
  if (auto canvas = load_canvas(app.data_dir)) app.shell->set_canvas(*canvas);
  Registry registry(
      Services{pool.get_executor(), app.shell->emitter(), state, app.shell->window_host(), terminals.executor()});
  commands::register_all(registry);
  if (options.extra_commands) options.extra_commands(registry);
  app.shell->set_registry(&registry);
  app.executor = pool.get_executor();
  app.state = state;
  app.events = app.shell->emitter();
  // Linux has no dock to bring a window back from: without windows the program ends.
  app.shell->set_on_windows_gone([a = &app] { stop_program(*a); });

  g_signal_connect(gtk, "activate", G_CALLBACK(&on_activate), &app);
  // Exit requests are refused: the process outlives its last window.
  g_application_hold(G_APPLICATION(gtk));
  const int status = g_application_run(G_APPLICATION(gtk), 0, nullptr);

  // Quit: stop answering, then let the command tasks wind down.
  app.shell->set_registry(nullptr);
  app.shell.reset();
  // WebKit stores web storage from its helper processes after the pages close and
  // offers no call that waits for it: give the closed pages a moment to hand it over.
  settle_web_processes();
  // The orderly stop closed the sessions; any it could not reach end here, while the
  // pool their tasks post to still runs.
  (void)commands::end_sessions(pool.get_executor(), state, terminals, kSessionsEndLimit);
  pool.stop();
  pool.join();
  // A blocking job still running (a keychain call, a listing) posts its answer to the
  // pool when it ends: the pool must still be there then.
  (void)core::util::BlockingPool::instance().wait_idle(kBlockingJobsAtQuit);
  g_object_unref(gtk);
  return status;
}

}  // namespace quorvel::app::shell
