/*
 * Runs the desktop program in a private X display and D-Bus session and drives it with JSON lines
 * over its stdin and stdout. A Session brings up the display, the bus and, if asked, a window
 * manager, and its env() is the whole environment a Program starts with, so changes to it reach
 * only programs started later. A Program wraps a Child, a process in a group of its own, and sends
 * numbered requests through call(); the page helpers build scripts on top of that. Loading and
 * reloading retry, since a script is lost when its document is replaced. The functions at the end
 * read /proc for memory use and the web process.
 */
#include "desktop.hpp"

#include "fixtures/process.hpp"
#include "support/process_probe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace quorvel::test::desktop {

namespace {

// Reads one byte at a time so that nothing after the newline is taken from the descriptor. On
// timeout, end of file or error it returns what has arrived so far, which may be empty.
std::string read_fd_line(int fd, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    // A timeout and an interrupted poll both come back here; the loop works out the time left
    // again and ends once it is used up.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return out;
    out += c;
  }
}

}  // namespace

Child::Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
             const std::filesystem::path& stderr_file, int pass_fd) {
  int to_child[2], from_child[2];
  // Close-on-exec keeps these pipe ends out of other programs the test starts. A stray copy of the
  // write end would keep this child from seeing the end of its stdin.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // These hold pointers into env_strings and argv, so both must be complete first: a later
  // push_back could move the strings. It is all built before fork, because the child of a threaded
  // process should not allocate memory.
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  // If the log cannot be opened, `err` is -1 and the child simply keeps the test's own stderr.
  const int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // Set here and again in the parent, so the group exists whichever of the two runs first and
    // kill(-pid_) has a target.
    setpgid(0, 0);
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    if (err >= 0) dup2(err, 2);
    // The handed-over descriptor gets the fixed number 3, which a command line can name, as
    // dbus-daemon's --print-address=3 does. Everything above it is closed; without pass_fd,
    // closing starts at 3.
    if (pass_fd >= 0) {
      dup2(pass_fd, 3);
      close_range(4, ~0U, 0);
    } else {
      close_range(3, ~0U, 0);
    }
    execve(args[0], args.data(), envp.data());
    // Reached only when execve failed. _exit skips the exit handlers and the buffered output
    // copied from the test process; 127 is what shells use for a command that cannot be run.
    _exit(127);
  }
  setpgid(pid_, pid_);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (err >= 0) ::close(err);
  in_ = to_child[1];
  out_ = from_child[0];
  // Applies to the whole test process. Writing to a child that has gone then returns an error,
  // which send_line reports as false, instead of ending the tests.
  signal(SIGPIPE, SIG_IGN);
}

Child::~Child() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  kill_group();
}

// The negative number signals the whole group, so helper processes go as well. Only the leader is
// waited for, and its status is kept for later wait_exit calls.
void Child::kill_group() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  if (!status_) {
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // A normal exit keeps its code and a death by signal becomes 128 plus the signal, as in
    // shells: SIGKILL, 9, gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Once reaped, the number may be given to another process. Clearing it turns any later
  // kill_group into a no-op.
  pid_ = -1;
}

bool Child::send_line(const std::string& line) {
  std::string data = line + "\n";
  std::string_view rest = data;
  // A pipe may take only part of the data, so the rest is written in further rounds. `rest` is a
  // view into `data`, which has to live until the loop ends.
  while (!rest.empty()) {
    ssize_t n = ::write(in_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Text already read is served first, even when `limit` is zero or negative. If one read
    // brought "a\nb\nc", this call returns "a", the next returns "b", and "c" stays until its
    // newline arrives.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file gives the same empty answer as a timeout, and an unfinished last line stays in
    // buffer_.
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

void Child::close_stdin() {
  if (in_ >= 0) ::close(in_);
  // Keeps the destructor from closing the descriptor twice; a later send_line fails and returns
  // false.
  in_ = -1;
}

namespace {

// Whether a process of the group `group` still runs (one that has ended and is not yet
// reaped does not count).
bool group_runs(pid_t group) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = quorvel::test::read_proc(entry.path() / "stat");
    // The command name sits in parentheses and may itself contain spaces or ")", so the fields are
    // counted from the last one. For "12 (a) b) S 1 12" the text after it reads as state S, parent
    // 1 and group 12. A stat without ")" is skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == group && state != 'Z' && state != 'X') return true;
  }
  return false;
}

}  // namespace

// The first call that sees the exit reaps the process and stores its status; later calls return
// the stored one, since a process can be reaped only once. An empty result means it is still
// running after `limit`.
std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  eventually(
      [&] {
        int status;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        }
        return false;
      },
      limit);
  // This time comes on top of `limit`: up to 20 more seconds for the helpers. Their group number
  // cannot be reused while one of them is left.
  if (status_) {
    // The program's helper processes (WebKit's) end on their own once it is gone: the
    // network process first writes what the pages stored. What is still running after
    // that is killed.
    eventually([&] { return !group_runs(pid_); }, 20s);
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
  }
  return status_;
}

// Not a plain query: if the program has just ended, this call reaps it and also waits for its
// helpers.
bool Child::running() { return !wait_exit(std::chrono::milliseconds(0)).has_value() && pid_ > 0; }

Session::Session(bool window_manager) : xvfb_(1600, 1000, std::chrono::seconds(60)) {
  // Every folder the environment points to lies under root(), so nothing is read from or written
  // to the user's own home.
  for (const char* d : {"home", "data", "config", "cache", "runtime"}) {
    std::filesystem::create_directories(root() / d);
  }
  ::chmod((root() / "runtime").c_str(), 0700);
  // The services the bus starts (the desktop portals) live in this session's folders: with
  // no home or runtime folder of its own, each session's document portal mounted itself on
  // the user's one ~/.cache/doc, over the last session's.
  std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"},
                                         {"HOME", (root() / "home").string()},
                                         {"XDG_DATA_HOME", (root() / "data").string()},
                                         {"XDG_CONFIG_HOME", (root() / "config").string()},
                                         {"XDG_CACHE_HOME", (root() / "cache").string()},
                                         {"XDG_RUNTIME_DIR", (root() / "runtime").string()}};
  int bus[2];
  if (pipe2(bus, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The daemon writes its address to descriptor 3, the write end of the pipe. --nofork keeps it in
  // the process that Child started, so killing that group ends it.
  dbus_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"},
      env, root() / "dbus.log", bus[1]);
  ::close(bus[1]);
  // The parent has closed its own write end by now, so a daemon that dies early gives end of file
  // and an empty address at once, not after 60 seconds.
  bus_ = read_fd_line(bus[0], 60s);
  ::close(bus[0]);
  if (bus_.empty()) throw std::runtime_error("dbus-daemon did not start");
  if (window_manager) {
    // Needs bus_, so it has to follow the address being read. `this->` is required because the
    // local map `env` hides the method.
    wm_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, this->env(),
                                  root() / "openbox.log");
    // Up once it names itself on the root window.
    const bool up = eventually(
        [&] {
          // xprop can exit with 0 although the property is not set, so its text is checked too.
          // The string is new on each try, so earlier output cannot satisfy the check.
          std::string out;
          return quorvel::test::run_command({"/usr/bin/xprop", "-display", xvfb_.display(), "-root",
                                             "_NET_SUPPORTING_WM_CHECK"},
                                            {}, &out) == 0 &&
                 out.find("window id") != std::string::npos;
        },
        60s);
    if (!up) throw std::runtime_error("openbox did not start");
  }
}

Session::~Session() {
  // The window manager goes before the bus it was started with.
  wm_.reset();
  dbus_.reset();
  // The portals the bus started outlive it; they go with it, and so does the document
  // portal's mount, which would otherwise stay in the folder.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environ = quorvel::test::read_proc(entry.path() / "environ");
    // Entries in /proc/<pid>/environ end with a NUL. Searching with it matches the whole address
    // and not one that merely begins with the same text.
    if (environ.find("DBUS_SESSION_BUS_ADDRESS=" + bus_ + '\0') != std::string::npos) ::kill(std::stoi(name), SIGKILL);
  }
  ::umount2((root() / "runtime" / "doc").c_str(), MNT_DETACH);
}

bool Session::pointer(const std::vector<std::string>& xdotool_args) const {
  // run_command passes the test's own environment on: the display goes in front.
  std::vector<std::string> argv{"/usr/bin/env", "DISPLAY=" + xvfb_.display(), "/usr/bin/xdotool"};
  // xdotool runs several commands from one argument list in order, so a move and a button press
  // can go in a single call.
  argv.insert(argv.end(), xdotool_args.begin(), xdotool_args.end());
  std::string out;
  const int rc = quorvel::test::run_command(argv, {}, &out);
  if (rc != 0) std::fprintf(stderr, "xdotool exited %d: %s\n", rc, out.c_str());
  return rc == 0;
}

std::map<std::string, std::string> Session::env() const {
  std::map<std::string, std::string> env{
      {"PATH", "/usr/bin:/bin"},
      {"DISPLAY", xvfb_.display()},
      {"DBUS_SESSION_BUS_ADDRESS", bus_},
      {"HOME", (root() / "home").string()},
      {"XDG_DATA_HOME", (root() / "data").string()},
      {"XDG_CONFIG_HOME", (root() / "config").string()},
      {"XDG_CACHE_HOME", (root() / "cache").string()},
      {"XDG_RUNTIME_DIR", (root() / "runtime").string()},
      {"GDK_BACKEND", "x11"},
      {"GSETTINGS_BACKEND", "memory"},
      {"NO_AT_BRIDGE", "1"},
      // No accessibility bus: starting one on a loaded machine held a new web process
      // half a minute on its calls to it.
      {"AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent"},
      {"LIBGL_ALWAYS_SOFTWARE", "1"},
      {"QUORVEL_LOG", "info"},
      {"NO_COLOR", "1"},
      // GTK and fontconfig keep caches for the process's life.
      {"ASAN_OPTIONS", "detect_leaks=0"},
      {"UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1"},
  };
  // Applied last, so an entry in extra_ replaces the whole value above. That is why login_bash
  // repeats detect_leaks=0 when it sets ASAN_OPTIONS.
  for (const auto& [k, v] : extra_) env[k] = v;
  return env;
}

Program::Program(const Session& session, std::vector<std::string> args) {
  // Counts over the whole test process, so two programs in one session get separate logs,
  // program-0.log and program-1.log.
  static int counter = 0;
  log_file_ = session.root() / ("program-" + std::to_string(counter++) + ".log");
  std::vector<std::string> argv{QUORVEL_SHELL_PROBE_PATH};
  for (auto& a : args) argv.push_back(a);
  child_ = std::make_unique<Child>(argv, session.env(), log_file_);
}

bool Program::ready(std::chrono::milliseconds limit) {
  auto line = child_->read_line(limit);
  // Takes one line off the output and compares it literally, so any other first line, a timeout or
  // an early exit gives false.
  return line && *line == R"({"ready":true})";
}

// Sends one request and waits for the answer with the same id. A timeout, a closed pipe and an
// answer that is not ok all throw, with the log in the message for the last two kinds of failed
// answer.
Json Program::call(Json request, std::chrono::milliseconds limit) {
  const int id = next_id_++;
  request["id"] = id;
  if (!child_->send_line(request.dump())) throw std::runtime_error("the program is gone");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = child_->read_line(left);
    if (!line) throw std::runtime_error("no answer to " + request.dump() + "\nlog:\n" + log());
    Json answer = Json::parse(*line, nullptr, false);
    // Lines that are not JSON objects are passed over, and so are late answers: if call 4 timed
    // out and its answer arrives during call 5, the ids differ and it is dropped.
    if (!answer.is_object() || answer.value("id", -1) != id) continue;
    if (!answer.value("ok", false)) {
      // With the log: an evaluation whose document went (a crash, a reload) answers only
      // "Unsupported result type", and the log tells which it was.
      throw std::runtime_error("control error: " + answer["error"].dump() + " to " + request.dump() + "\nlog:\n" +
                               log());
    }
    return answer["value"];
  }
}

Json Program::eval(const std::string& js, const std::string& window) {
  return call({{"op", "eval"}, {"window", window}, {"js", js}});
}

void Program::start(const std::string& js, const std::string& window) {
  // The answer's value is dropped. reload() uses this for a script that replaces its own document,
  // where waiting for the script's result could go unanswered.
  call({{"op", "start"}, {"window", window}, {"js", js}});
}

Json Program::create_ssh_session_and_reload(int port, const std::string& user, const std::string& password) {
  const Json id = invoke("create_session", {{"request",
                                             {{"host", "127.0.0.1"},
                                              {"port", port},
                                              {"username", user},
                                              {"auth", {{"type", "password"}, {"password", password}}},
                                              {"cols", 80},
                                              {"rows", 24}}}});
  // On failure the whole answer is returned, with its "ok" field, and the page is not reloaded; on
  // success only the new session's id is.
  if (!id.value("ok", false)) return id;
  reload();
  return id["value"];
}

Json Program::create_ssh_session_and_reload(const Sshd& sshd) {
  return create_ssh_session_and_reload(sshd.port(), Sshd::user(), Sshd::password());
}

namespace {

// A control error saying the script's document went away (not a log line after it).
bool unreachable(const std::runtime_error& e) {
  const std::string_view what = e.what();
  // Log text follows "\nlog:\n" in these messages and is cut off first. Without that marker find
  // gives npos and the whole message is searched.
  return what.substr(0, what.find("\nlog:\n")).find("no longer reachable") != std::string_view::npos;
}

// Ends once the page has loaded, its binding exists and its hook is in place. The document
// that `old_origin` names (the one a reload replaces) and a new window's blank document
// answer false at once, to be asked again: a script still waiting when its document is
// replaced is never answered.
std::string page_ready_js(double old_origin) {
  // Json writes a double with enough digits to read back as the same value, which the === test
  // depends on. Load state and hook are each tested before waiting for their event, because an
  // event that has already fired would not come again.
  return R"JS(
    if (performance.timeOrigin === )JS" + Json(old_origin).dump() + R"JS() return false;
    if (location.protocol !== "quorvel:") return false;
    if (document.readyState !== "complete") await new Promise((r) => addEventListener("load", r, { once: true }));
    if (!window.__quorvelTest) await new Promise((r) => addEventListener("quorvel-test-ready", r, { once: true }));
    await window.__quorvelTest.until(() => window.__QUORVEL__ && document.querySelector("[data-region]"), 120000);
    return true;)JS";
}

}  // namespace

void Program::wait_page(const std::string& window) {
  // A script started in the document that a load replaces is lost: it is started again.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  // No document has a time origin of -1, so the check for the replaced document never applies
  // here.
  const std::string js = page_ready_js(-1);
  for (;;) {
    try {
      if (eval(js, window) == true) return;
    } catch (const std::runtime_error& e) {
      if (!unreachable(e)) throw;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("page did not load in " + window + "\nlog:\n" + log());
    }
    std::this_thread::sleep_for(20ms);
  }
}

void Program::reload(const std::string& window) {
  // Must be read before the reload starts. Without it the old document, which is still complete,
  // would answer true and the function would return too early.
  const Json origin = eval("return performance.timeOrigin;", window);
  start("location.reload();", window);
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  const std::string js = page_ready_js(origin.get<double>());
  for (;;) {
    try {
      // The script itself gives up after 120000 ms. The 130 s here leave room for the page's own
      // error to arrive first.
      if (call({{"op", "eval"}, {"window", window}, {"js", js}}, 130s) == true) return;
    } catch (const std::runtime_error& e) {
      if (!unreachable(e)) throw;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("page did not reload in " + window + "\nlog:\n" + log());
    }
    std::this_thread::sleep_for(20ms);
  }
}

Json Program::hook(const std::string& js, const std::string& window) {
  // `js` is put inside "await (...)", so it must be a single expression; a promise is resolved
  // before it is returned.
  return eval("const T = window.__quorvelTest;\nreturn await (" + js + ");", window);
}

Json Program::until(const std::string& condition, std::chrono::milliseconds limit, const std::string& window) {
  // Running out of time becomes null, while any other script error is passed on and makes call()
  // throw. Otherwise the result is the value the condition came to.
  const std::string js = "const T = window.__quorvelTest;\nreturn await T.until(async () => (" + condition + "), " +
                         std::to_string(limit.count()) + ").catch((e) => (String(e).includes(\"timed out\") ? null : Promise.reject(e)));";
  // The page keeps the real limit. With 5 s the script stops at 5000 ms and call() only at 35 s,
  // so the null gets through.
  return call({{"op", "eval"}, {"window", window}, {"js", js}}, limit + 30s);
}

bool Program::click(const std::string& selector, std::chrono::milliseconds limit, const std::string& window) {
  // Finding and clicking happen in one evaluation, so the element cannot be replaced in between. A
  // missing element gives false and is looked for again; a timeout gives null, which makes click
  // return false.
  return until("(() => { const e = document.querySelector(" + Json(selector).dump() + "); e?.click(); return !!e; })()",
               limit, window) == true;
}

Json Program::terminal(const std::string& session, int last) {
  // An empty session id is sent as undefined, and any other as a quoted script string.
  return hook("T.terminal(" + (session.empty() ? std::string("undefined") : Json(session).dump()) + ", " +
              std::to_string(last) + ")");
}

Json Program::wait_line(const std::string& prefix, std::chrono::milliseconds limit, const std::string& session) {
  const std::string t = "T.terminal(" + (session.empty() ? std::string("undefined") : Json(session).dump()) + ")";
  // The terminal is read once per try and that same reading is both tested and returned, so the
  // caller gets the very state that held the line, or null on timeout.
  return until("((t) => t && t.lines.some((l) => l.startsWith(" + Json(prefix).dump() + ")) && t)(" + t + ")", limit);
}

Json Program::invoke(const std::string& cmd, const Json& args, const std::string& window) {
  // JSON is also valid as a script expression, so the arguments go into the source as they are.
  return hook("T.invoke(" + Json(cmd).dump() + ", " + args.dump() + ")", window);
}

void Program::record(const std::string& event, const std::string& window) {
  // Listeners live in the page, so this has to be repeated after a reload and before the event is
  // expected.
  hook("T.listen(" + Json(event).dump() + ").then(() => true)", window);
}

Json Program::recorded(const std::string& event, const std::string& window) {
  return hook("T.events(" + Json("bridge:" + event).dump() + ").map((e) => e.detail.payload)", window);
}

Json Program::window(const std::string& label) {
  for (const auto& w : windows()) {
    if (w["label"] == label) return w;
  }
  return nullptr;
}

bool drag_until(const Session& session, std::pair<int, int> from, std::pair<int, int> to,
                const std::function<bool()>& followed, const std::function<bool()>& ready) {
  const auto [px, py] = from;
  const auto [tx, ty] = to;
  // If this first step fails, the function returns without sending the release.
  if (!session.pointer({"mousemove", std::to_string(px), std::to_string(py), "mousedown", "1"})) return false;
  bool done = false;
  // `ready` is optional and runs while the button is held. If it fails, the moves are left out but
  // the button is still released below.
  if (!ready || ready()) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      // Each round moves one pixel off the target and back, for (300, 200) through (299, 199),
      // because a move to where the pointer already is would cause no motion.
      if (!session.pointer({"mousemove", std::to_string(tx - 1), std::to_string(ty - 1), "mousemove",
                            std::to_string(tx), std::to_string(ty)}))
        break;
      done = eventually(followed, 1s);
    }
  }
  // The release stands first in the condition so that it happens even when the drag did not
  // succeed; a held button would disturb whatever comes next.
  return session.pointer({"mouseup", "1"}) && done;
}

std::string Program::log() const {
  std::ifstream in(log_file_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Program::wait_log(const std::string& text, std::chrono::milliseconds limit) const {
  // Reads the whole log again on each try, so text written before the call counts too.
  return eventually([&] { return log().find(text) != std::string::npos; }, limit);
}

void Session::login_bash(const std::string& prompt) {
  extra_["SHELL"] = "/bin/bash";
  // Leaks of the GTK and WebKit libraries stay unreported, as for every desktop test.
  extra_["ASAN_OPTIONS"] = "detect_leaks=0:quarantine_size_mb=16";
  // The prompt goes between single quotes, so it must not contain one itself.
  std::ofstream(root() / "home/.bash_profile") << "PS1='" << prompt << "'\n";
}

// Resident memory of a process, in MiB; 0 once it is gone.
double rss_mib(pid_t pid) { return static_cast<double>(std::max(0L, quorvel::test::status_kb(pid, "VmRSS"))) / 1024.0; }

double resting_rss_mib(pid_t pid) {
  double last = rss_mib(pid);
  auto at = std::chrono::steady_clock::now();
  eventually(
      [&] {
        if (std::chrono::steady_clock::now() - at < 250ms) return false;
        const double now = rss_mib(pid);
        // Two samples at least 250 ms apart are compared, and a fall of at most 1 MiB counts as
        // rest; so does growth. With 300, 280 and 279.5 the second sample is still falling and the
        // third ends the wait.
        const bool resting = now >= last - 1;
        last = now;
        at = std::chrono::steady_clock::now();
        return resting;
      },
      30s);
  return last;
}

pid_t web_process_of(pid_t program) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    const std::string stat = quorvel::test::read_proc(e.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(pid)] = ppid;
    name[std::stoi(pid)] = stat.substr(open + 1, close - open - 1);
  }
  for (const auto& [pid, comm] : name) {
    // The kernel keeps only 15 characters of a process name, which is why the last "s" is absent.
    if (comm.rfind("WebKitWebProces", 0) != 0) continue;
    // Climbs through the parents, so processes in between do not matter. A parent that is not in
    // the table gives 0 and ends the climb.
    for (pid_t p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == program) return pid;
    }
  }
  return -1;
}

}  // namespace quorvel::test::desktop
