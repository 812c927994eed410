#pragma once
// A private X display (Xvfb) and session bus per test, and the desktop program started
// on them with its own HOME and XDG directories, driven through the probe's control
// pipe. Every wait has a generous bound and ends as soon as its condition holds.
#include "fixtures/sshd.hpp"
#include "fixtures/xvfb.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::test::desktop {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A child in its own process group; stdin and stdout on pipes, stderr to a file.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
        const std::filesystem::path& stderr_file, int pass_fd = -1);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool send_line(const std::string& line);
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  void close_stdin();
  // The exit status (WEXITSTATUS, or 128 + signal), or nothing when it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  bool running();
  void kill_group();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

// Xvfb on a display it picked itself (the shared fixture), a private session bus and,
// when asked for, a window manager (openbox) as a desktop would have one.
class Session {
 public:
  explicit Session(bool window_manager = false);
  ~Session();
  const std::filesystem::path& root() const { return dir_.path(); }
  // The environment of a program started on this display and bus, with its own HOME,
  // XDG directories and log filter.
  std::map<std::string, std::string> env() const;
  std::map<std::string, std::string>& extra_env() { return extra_; }
  // Real pointer input through the X server's test extension (xdotool); true when it ran.
  bool pointer(const std::vector<std::string>& xdotool_args) const;
  // A left click at a screen point. The X server takes the move before the press, so the
  // page gets them in that order.
  bool click(std::pair<int, int> at) const {
    return pointer({"mousemove", "--sync", std::to_string(at.first), std::to_string(at.second), "click", "1"});
  }
  // Local terminals run bash as a login shell, with `prompt` for the prompt: the system
  // profile sets its own, and of the home folder's files bash reads ~/.bash_profile (not
  // ~/.bashrc), so that is where it goes. The sanitizer keeps a small quarantine of freed
  // memory, so resident memory tells what the program holds.
  void login_bash(const std::string& prompt = "qv-prompt> ");

 private:
  TempDir dir_;
  Xvfb xvfb_;
  std::string bus_;
  std::unique_ptr<Child> dbus_;
  std::unique_ptr<Child> wm_;
  std::map<std::string, std::string> extra_;
};

// The desktop program with the probe's control pipe.
class Program {
 public:
  explicit Program(const Session& session, std::vector<std::string> args = {});
  // Waits for the probe's ready line; false when it ended or the bound passed.
  bool ready(std::chrono::milliseconds limit = 120s);

  // One control request; the answer's "value", or throws with its error.
  Json call(Json request, std::chrono::milliseconds limit = 60s);
  // Runs an async function body in a window's page and returns what it returned.
  Json eval(const std::string& js, const std::string& window = "main");
  // Starts `js` (an async function body) in a window's page once the probe has answered,
  // for actions that close, reload or navigate that window's document: an answer still
  // pending would go with it. Only a script that does not compile is an error here.
  void start(const std::string& js, const std::string& window = "main");
  // Waits until the window's page has loaded, its binding exists and its test hook is in place.
  void wait_page(const std::string& window = "main");
  // Reloads the window's page and waits for the new document.
  void reload(const std::string& window = "main");

  // The page's test hook (window.__quorvelTest, in the tests' build of the page only),
  // bound to `T` in `js`, an expression whose (awaited) value is returned.
  Json hook(const std::string& js, const std::string& window = "main");
  // Waits in the page for the JavaScript expression `condition` (T the hook) to be truthy,
  // tried again on every page event (a document change, parsed terminal output, focus, a key,
  // web storage, a recorded bridge event): its value, or null once `limit` passed.
  Json until(const std::string& condition, std::chrono::milliseconds limit = 60s, const std::string& window = "main");
  // Waits for an element matching `selector` and clicks it; false when none came.
  bool click(const std::string& selector, std::chrono::milliseconds limit = 60s, const std::string& window = "main");
  // A terminal's state (the first terminal's without a session id): {session, lines,
  // cursor, cols, rows, renderer, parsed}; with `last`, only its last `last` lines that
  // are not empty. Null when there is none.
  Json terminal(const std::string& session = "", int last = 0);
  // Waits until the first terminal (or `session`'s) has a line starting with `prefix`;
  // the terminal's state then, or null.
  Json wait_line(const std::string& prefix, std::chrono::milliseconds limit = 120s, const std::string& session = "");
  // A command through the page's binding, its outcome as data: {ok, value} or {ok, error, type}.
  Json invoke(const std::string& cmd, const Json& args = Json::object(), const std::string& window = "main");
  // Records the bridge's events named `event` in the page's event log ("bridge:" + event).
  void record(const std::string& event, const std::string& window = "main");
  // The payloads of the bridge's events recorded under `event`, in order.
  Json recorded(const std::string& event, const std::string& window = "main");
  Json windows() { return call({{"op", "windows"}}); }
  // The window labelled `label` as `windows()` lists it; null when there is none.
  Json window(const std::string& label = "main");
  // Creates an SSH session with a password login through the page's binding, then
  // reloads the page, which lists the running sessions and opens their tabs. The
  // command's answer (the session id on success).
  Json create_ssh_session_and_reload(int port, const std::string& user, const std::string& password);
  // The same with the test account's password login on `sshd`.
  Json create_ssh_session_and_reload(const Sshd& sshd);

  // The log lines written so far.
  std::string log() const;
  bool wait_log(const std::string& text, std::chrono::milliseconds limit = 60s) const;

  Child& child() { return *child_; }

 private:
  std::filesystem::path log_file_;
  std::unique_ptr<Child> child_;
  int next_id_ = 1;
};

// Waits for `pred` with a generous bound, checking every few milliseconds.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 60s);

// A window drag with real pointer input that waits on what the window manager does, never
// on a fixed pause. Presses at `from`; once `ready` holds (when given), moves to `to` (a
// pixel short, then there) again and again until `followed` holds: the window manager
// follows the pointer only once it has the drag, which a busy machine hands it well after
// the press, and it measures the drag from the press, so moves it missed cost nothing.
// Lets go in any case; true when `followed` held.
bool drag_until(const Session& session, std::pair<int, int> from, std::pair<int, int> to,
                const std::function<bool()>& followed, const std::function<bool()>& ready = {});

// Resident memory of a process, in MiB; 0 once it is gone.
double rss_mib(pid_t pid);
// The same once it no longer falls: after a collection the web process's allocator gives
// the freed pages back in steps, and is done when a reading a quarter of a second after
// the one before is no lower.
double resting_rss_mib(pid_t pid);
// The page's web process: a descendant of the program (through WebKit's sandbox, if any);
// -1 when there is none.
pid_t web_process_of(pid_t program);

}  // namespace quorvel::test::desktop

#include <thread>

namespace quorvel::test::desktop {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace quorvel::test::desktop
