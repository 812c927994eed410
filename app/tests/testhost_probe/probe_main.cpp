// The test host plus two probe commands for the host's own tests:
//   probe_emit {event, window?, payload}: emits the event (to one window or to all).
//   probe_barrier {group, count}: answers only once `count` calls of `group` are running
//     at the same time, so a test can see that requests really are in flight together.
#include "testhost/host.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <map>
#include <mutex>

namespace {

using quorvel::app::CommandContext;
using quorvel::app::CommandResult;
using quorvel::app::RawJson;
using quorvel::app::Registry;
using quorvel::app::arg;

struct EmitArgs {
  std::string event;
  std::optional<std::string> window;
  nlohmann::json payload;
};

boost::asio::awaitable<CommandResult> probe_emit(CommandContext ctx, EmitArgs a) {
  RawJson payload = RawJson::of(a.payload);
  const quorvel::app::EventType event(quorvel::app::EventType::Unlisted{}, a.event);
  if (a.window) {
    ctx.events->emit_to(*a.window, event, std::move(payload));
  } else {
    ctx.events->emit_all(event, std::move(payload));
  }
  co_return RawJson::null();
}

struct BarrierArgs {
  std::string group;
  std::uint32_t count = 0;
};

std::mutex barrier_mutex;
std::map<std::string, std::uint32_t> barrier_arrived;

std::uint32_t arrived(const std::string& group, bool add) {
  std::lock_guard lock(barrier_mutex);
  auto& n = barrier_arrived[group];
  if (add) ++n;
  return n;
}

boost::asio::awaitable<CommandResult> probe_barrier(CommandContext, BarrierArgs a) {
  arrived(a.group, true);
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (arrived(a.group, false) < a.count) {
    if (std::chrono::steady_clock::now() > deadline) co_return quorvel::core::util::unexpected("barrier timed out");
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return RawJson::null();
}

void register_probes(Registry& registry) {
  registry.add_task<EmitArgs>(
      "probe_emit",
      {arg("event", &EmitArgs::event), arg("window", &EmitArgs::window), arg("payload", &EmitArgs::payload)},
      &probe_emit, quorvel::app::shape::any());
  registry.add_task<BarrierArgs>("probe_barrier",
                                 {arg("group", &BarrierArgs::group), arg("count", &BarrierArgs::count)}, &probe_barrier,
                                 quorvel::app::shape::any());
}

}  // namespace

int main(int argc, char** argv) {
  quorvel::app::testhost::HostOptions options;
  options.extra_commands = &register_probes;
  return quorvel::app::testhost::main(argc, argv, options);
}
