#pragma once
// Shared pieces of the forwarding tests: a session actor over a real SSH connection,
// a watcher of the forward events on the bus, Python's HTTP server as the service
// behind a forward, and blocking TCP probes.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "events/event_bus.hpp"
#include "fixtures/process.hpp"
#include "session/session_actor.hpp"
#include "ssh/connect_mode.hpp"
#include "support/temp_dir.hpp"
#include "util/timeout.hpp"

namespace quorvel::test {

// Starts an actor (id "ssh-1") over a new connection; the error text when the connect failed.
inline boost::asio::awaitable<core::util::Expected<core::session::CommandSender>> start_ssh_actor(
    core::ssh::ConnectPlan plan, core::ssh::ConnectOptions options,
    std::optional<core::session::ReconnectConfig> reconnect, core::events::EventSender events) {
  auto c = co_await core::ssh::connect_with_plan(std::move(plan), std::move(options));
  if (!c) co_return core::util::unexpected(c.error().display());
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = core::util::make_channel<core::session::SessionCommand>(ex, core::session::kCommandQueueCapacity);
  core::session::SessionActor actor("ssh-1", std::move(rx), std::move(events), std::move(c->connection));
  if (reconnect) actor = std::move(actor).with_reconnect(std::move(*reconnect));
  core::session::spawn_session_actor(ex, std::move(actor));
  co_return tx;
}

// The forward events of the bus, kept in order.
class ForwardWatch {
 public:
  explicit ForwardWatch(const core::events::EventBus& bus) : rx_(bus.subscribe()) {}

  // Reads events until one for `forward_id` has one of `tags`; nullopt after `limit`.
  boost::asio::awaitable<std::optional<core::events::CoreEvent>> next(
      std::string forward_id, std::vector<std::size_t> tags, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto it = seen_.begin(); it != seen_.end(); ++it) {
        if (std::find(tags.begin(), tags.end(), it->tag()) != tags.end() && forward_of(*it) == forward_id) {
          auto e = std::move(*it);
          seen_.erase(it);
          co_return e;
        }
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) co_return std::nullopt;
      auto r = co_await core::util::with_timeout(deadline - now, rx_.recv());
      if (!r) co_return std::nullopt;
      if (auto* ev = std::get_if<std::shared_ptr<const core::events::CoreEvent>>(&*r)) {
        if (!forward_of(**ev).empty()) seen_.push_back(**ev);
      }
    }
  }

 private:
  static std::string forward_of(const core::events::CoreEvent& e) {
    if (auto* c = e.get_if<core::events::CoreEvent::ForwardCreated>()) return c->forward_id;
    if (auto* c = e.get_if<core::events::CoreEvent::ForwardError>()) return c->forward_id;
    if (auto* c = e.get_if<core::events::CoreEvent::ForwardClosed>()) return c->forward_id;
    return {};
  }
  core::events::EventReceiver rx_;
  std::vector<core::events::CoreEvent> seen_;
};

// python3 -m http.server on a held 127.0.0.1 port (it listens with SO_REUSEADDR), serving
// a directory with index.html.
class PythonHttpServer {
 public:
  explicit PythonHttpServer(PortHold hold = {}) : hold_(std::move(hold)) {
    std::filesystem::create_directories(dir_.path() / "www");
    std::ofstream(dir_.path() / "www" / "index.html") << "<p>served</p>\n";
    proc_ = Process::spawn({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                            (dir_.path() / "www").string(), std::to_string(port())},
                           dir_.path() / "http.log");
    if (!wait_for_port(port(), std::chrono::seconds(20))) throw std::runtime_error("http.server did not start");
  }
  uint16_t port() const { return hold_.port(); }

 private:
  TempDir dir_;
  PortHold hold_;
  Process proc_;
};

// The HTTP status curl got for a URL ("000" when it could not connect).
inline std::string curl_status(const std::string& url) {
  std::string out;
  run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", url}, "", &out);
  return out;
}

// Whether a TCP connect to 127.0.0.1:port is refused.
bool connect_refused(uint16_t port);

// A blocking loopback client: connect, then whether the peer closes within `limit`
// (true) while we send nothing.
class HeldConnection {
 public:
  explicit HeldConnection(uint16_t port);
  ~HeldConnection();
  bool connected() const { return fd_ >= 0; }
  bool closed_by_peer(std::chrono::seconds limit);

 private:
  int fd_ = -1;
};

}  // namespace quorvel::test
