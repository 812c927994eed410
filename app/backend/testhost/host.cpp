#include "testhost/host.hpp"

#include "commands/commands.hpp"
#include "config/app_config.hpp"
#include "lib/events.hpp"
#include "lib/invocation.hpp"
#include "lib/plugin_calls.hpp"
#include "util/blocking.hpp"
#include "util/child_process.hpp"
#include "util/log.hpp"

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>
#include <unistd.h>

namespace quorvel::app::testhost {

namespace {

// How long the sessions' end may take when the input ends.
constexpr std::chrono::seconds kSessionsEndLimit{2};

using Json = nlohmann::json;

// Lines to stdout from one thread, in the order they were posted; posting never blocks
// on the reader of stdout.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd), thread_([this] { loop(); }) {}
  ~LineWriter() { close(); }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // `held` is let go once the line has been written: a session's output counts as taken
  // in when its reader has it.
  void post(std::string line, std::shared_ptr<const void> held = nullptr) {
    line += '\n';
    {
      std::lock_guard lock(mutex_);
      if (closing_) return;
      queue_.push_back(Line{std::move(line), std::move(held)});
    }
    cv_.notify_one();
  }

  // Writes what is queued, then stops.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Line {
    std::string text;
    std::shared_ptr<const void> held;
  };

  void loop() {
    std::deque<Line> batch;
    std::string buffer;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty() || closing_; });
        if (queue_.empty()) return;
        batch.swap(queue_);
      }
      buffer.clear();
      for (auto& line : batch) buffer += line.text;
      if (!broken_) write_all(buffer);
      batch.clear();
    }
  }

  void write_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        broken_ = true;  // the reader went away; later lines are dropped
        return;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Line> queue_;
  bool closing_ = false;
  bool broken_ = false;
  std::thread thread_;
};

// Every answer and event the host sends has the shape the page's types were made from; one
// that does not is a fault of the back end that the tests must not pass over.
void hold_to_shape(const std::string& what, const shape::Shape& shape, const RawJson& value) {
  // A file's bytes can make tens of megabytes of text: parsing that again would slow the
  // tests that move big files more than it tells.
  if (value.text.size() > (4u << 20)) return;
  auto parsed = Json::parse(value.text, nullptr, false);
  auto wrong = parsed.is_discarded() ? std::optional<std::string>("not JSON") : shape::mismatch(shape, parsed);
  if (!wrong) return;
  std::fprintf(stderr, "contract broken: %s: %s\n", what.c_str(), wrong->c_str());
  std::fflush(stderr);
  std::abort();
}

class StdoutEmitter final : public EventEmitter {
 public:
  explicit StdoutEmitter(std::shared_ptr<LineWriter> writer) : writer_(std::move(writer)) {}

  void send_all(std::string_view event, RawJson payload) override { write(event, "null", payload); }
  void check(const EventType& event, const RawJson& payload) override {
    if (event.listed()) hold_to_shape("event " + std::string(event.name()), event.payload(), payload);
  }
  void send_to(std::string_view window, std::string_view event, RawJson payload) override {
    write(event, quote(window), payload);
  }
  // The bytes as a JSON array of numbers, as the page tests read them.
  void emit_output(std::string_view session_id, OutputBytes bytes, std::shared_ptr<const void> consumed) override {
    writer_->post(fmt::format(R"({{"event":"session:output","window":null,"payload":{}}})",
                              output_payload(session_id, *bytes)),
                  std::move(consumed));
  }

 private:
  static std::string quote(std::string_view s) {
    return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  void write(std::string_view event, const std::string& window, const RawJson& payload) {
    writer_->post(fmt::format(R"({{"event":{},"window":{},"payload":{}}})", quote(event), window,
                              payload.text));
  }

  std::shared_ptr<LineWriter> writer_;
};

// Answers still owed; the host waits for them when stdin ends.
class InFlight {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    {
      std::lock_guard lock(mutex_);
      --count_;
    }
    cv_.notify_all();
  }
  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
};

std::string error_line(const std::string& id, std::string_view message) {
  return fmt::format(R"({{"id":{},"ok":false,"error":{}}})", id,
                     Json(std::string(message)).dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The request of one line, or the error line that answers it. A repeated key anywhere in
// the line refuses it: which of two values was meant is unknowable.
core::util::Expected<Invocation, std::string> parse_request(std::string_view line) {
  auto req = parse_invocation(line, InvocationRules{.id = true, .window = true});
  if (!req) return core::util::unexpected(error_line(req.error().id, "invalid request: " + req.error().text));
  return std::move(*req);
}

struct Host {
  std::shared_ptr<LineWriter> writer;
  std::shared_ptr<InFlight> inflight;
  const Registry* registry;

  void handle(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    auto req = parse_request(line);
    if (!req) {
      writer->post(std::move(req).error());
      return;
    }
    inflight->add();
    const shape::Shape* shape = registry->result_shape(req->cmd);
    Reply reply = [writer = writer, inflight = inflight, id = req->id, shape, cmd = req->cmd](CommandResult result) {
      if (result) {
        if (shape != nullptr) hold_to_shape("command " + cmd + " result", *shape, *result);
        writer->post(fmt::format(R"({{"id":{},"ok":true,"value":{}}})", id, result->text));
      } else {
        writer->post(error_line(id, result.error()));
      }
      inflight->done();
    };
    registry->dispatch(req->cmd, req->args, req->window, std::move(reply));
  }
};

}  // namespace

int serve(const HostOptions& options) {
  auto writer = std::make_shared<LineWriter>(options.out_fd);
  auto emitter = std::make_shared<StdoutEmitter>(writer);
  auto inflight = std::make_shared<InFlight>();
  {
    // Declared first, so it outlives the pool its tasks post to.
    core::util::IoThread terminals("qv-terminals");
    boost::asio::thread_pool pool(std::max(1u, options.threads));
    // The real core, with its data directory under HOME.
    core::app::CoreSupervisor::Options core_options;
    if (options.relay_port) core_options.relay_port = *options.relay_port;
    if (options.approval_timeout) core_options.relay_limits.approval_timeout = *options.approval_timeout;
    if (options.oauth) core_options.oauth = *options.oauth;
    AppState state = AppState::create(pool.get_executor(), core_options);
    Registry registry(Services{pool.get_executor(), emitter, state, nullptr, terminals.executor()});
    commands::register_all(registry);
    if (options.extra_commands) options.extra_commands(registry);
    Host host{writer, inflight, &registry};

    std::string pending;
    bool overlong = false;
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(options.in_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view chunk(buf, static_cast<std::size_t>(n));
      while (!chunk.empty()) {
        auto nl = chunk.find('\n');
        std::string_view part = chunk.substr(0, nl);
        if (!overlong) {
          if (pending.size() + part.size() > options.max_line) {
            overlong = true;
            pending.clear();
            pending.shrink_to_fit();
          } else {
            pending.append(part);
          }
        }
        if (nl == std::string_view::npos) break;
        chunk.remove_prefix(nl + 1);
        if (overlong) {
          writer->post(error_line(
              "null", fmt::format("invalid request: line longer than {} bytes", options.max_line)));
          overlong = false;
        } else {
          host.handle(pending);
        }
        pending.clear();
      }
    }
    if (overlong) {
      writer->post(error_line("null", fmt::format("invalid request: line longer than {} bytes", options.max_line)));
    } else if (!pending.empty()) {
      host.handle(pending);
    }
    if (!inflight->wait_idle(options.drain_limit)) {
      core::util::log::Logger::get("quorvel_app::testhost")
          .warn("입력 종료 후 응답 대기 시간 초과", {{"limit_ms", options.drain_limit.count()}});
    }
    // Every session ends with the host, its shell first, while the pool still runs.
    (void)commands::end_sessions(pool.get_executor(), state, terminals, kSessionsEndLimit);
    pool.stop();
    pool.join();
    // A blocking job still running posts its answer to the pool when it ends.
    (void)core::util::BlockingPool::instance().wait_idle(std::chrono::seconds(2));
  }
  writer->close();
  return 0;
}

int main(int argc, char** argv, HostOptions options) {
  std::signal(SIGPIPE, SIG_IGN);
  core::util::reset_child_exit_signal();
  core::util::log::init({.output = core::util::log::Output::stderr_stream});
  bool dump = false;
  bool contract = false;
  std::optional<std::vector<std::string_view>> policy_hashes;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--dump-commands") {
      dump = true;
    } else if (a == "--dump-contract") {
      dump = contract = true;
    } else if (a == "--page-policy") {
      policy_hashes.emplace(argv + i + 1, argv + argc);
      break;
    } else {
      std::fprintf(stderr, "usage: %s [--dump-commands | --dump-contract | --page-policy [SCRIPT_HASH...]]\n", argv[0]);
      return 2;
    }
  }
  if (policy_hashes) {
    // A hash lands in the printed header as it is: only the hash form may pass.
    for (auto h : *policy_hashes) {
      constexpr std::string_view head = "'sha256-";
      const auto body = h.size() > head.size() + 1 ? h.substr(head.size(), h.size() - head.size() - 1)
                                                   : std::string_view{};
      if (!h.starts_with(head) || !h.ends_with('\'') || body.empty() ||
          body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
              std::string_view::npos) {
        std::fprintf(stderr, "%s: --page-policy takes script hashes written 'sha256-BASE64', not %.*s\n", argv[0],
                     static_cast<int>(h.size()), h.data());
        return 2;
      }
    }
    // The same policy the desktop shell sends with a page, the page's scripts being these.
    auto policy = config::default_app_config().csp.for_page(*policy_hashes, {});
    if (!policy) {
      std::fprintf(stderr, "%s: %s\n", argv[0], policy.error().c_str());
      return 2;
    }
    std::printf("%s\n", policy->to_string().c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (dump) {
    boost::asio::thread_pool pool(1);
    auto writer = std::make_shared<LineWriter>(options.out_fd);
    // Listing only: no command runs, so no core is built.
    Registry registry(Services{pool.get_executor(), std::make_shared<StdoutEmitter>(writer), AppState{}});
    commands::register_all(registry);
    if (options.extra_commands) options.extra_commands(registry);
    if (contract) {
      // Commands with the shapes of their arguments and results, every page event, and
      // the desktop shell's platform calls.
      nlohmann::ordered_json out{{"commands", registry.describe_shapes()},
                                 {"events", describe_events()},
                                 {"plugins", describe_plugin_calls()}};
      writer->post(out.dump(2));
    } else {
      writer->post(registry.describe().dump(2));
    }
    writer->close();
    pool.join();
    return 0;
  }
  return serve(options);
}

}  // namespace quorvel::app::testhost
