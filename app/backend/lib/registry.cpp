/*
 * Stores commands by name, starts the one an invocation names, and describes them all from the
 * same entries. entries_ owns each entry, while by_length_ holds plain pointers to it for lookup.
 * invoke() finds the entry, builds its context and hands both to the entry's own start function;
 * dispatch() adds the answer for an unknown name. An ordered call reaches spawn_in_lane(), which
 * queues its task behind a running one or starts run_lane() to work through that key's queue. Only
 * the lanes are guarded by a mutex; the entries are read without a lock.
 */
#include "lib/registry.hpp"

#include "util/detached.hpp"
#include "util/invariant.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace quorvel::app {

std::string command_not_found(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

std::string missing_required_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Registry::Registry(Services services) : services_(std::move(services)) {
  // Tests the member because the parameter has already been moved from.
  if (!services_.events) throw std::invalid_argument("registry needs an event emitter");
}

// Every check throws before either container changes, so a refused entry leaves the registry as it
// was.
void Registry::add(std::unique_ptr<Entry> entry) {
  const auto n = entry->name.size();
  if (n == 0 || n > kMaxName) throw std::invalid_argument("command name length out of range: " + entry->name);
  if (find(entry->name) != nullptr) throw std::invalid_argument("command registered twice: " + entry->name);
  // The pointer is taken before the move empties `entry`, and it stays valid when entries_ grows
  // because the entry itself stays put on the heap.
  by_length_[n].push_back(entry.get());
  entries_.push_back(std::move(entry));
}

// The range check comes first because by_length_ has slots only up to kMaxName. Names in one slot
// share their length, so comparing n bytes settles equality.
const Registry::Entry* Registry::find(std::string_view command) const noexcept {
  const auto n = command.size();
  if (n == 0 || n > kMaxName) return nullptr;
  for (const Entry* e : by_length_[n]) {
    if (std::memcmp(e->name.data(), command.data(), n) == 0) return e;
  }
  return nullptr;
}

bool Registry::invoke(std::string_view command, const nlohmann::json& args, std::string_view window,
                      Reply&& reply) const {
  const Entry* entry = find(command);
  if (entry == nullptr) return false;
  CommandContext context{entry->name, std::string(window), services_.events, services_.state, services_.windows,
                         services_.terminals};
  entry->start(*this, args, std::move(context), std::move(reply));
  return true;
}

void Registry::dispatch(std::string_view command, const nlohmann::json& args, std::string_view window,
                        Reply&& reply) const {
  // Moving here only passes a reference: invoke() takes the reply's content after a name matches,
  // so on false it is still whole and can be called below.
  if (!invoke(command, args, window, std::move(reply))) {
    reply(core::util::unexpected(command_not_found(command)));
  }
}

void Registry::spawn_awaitable(boost::asio::awaitable<void> task) const {
  core::util::spawn_detached(services_.executor, std::move(task), "command body");
}

void Registry::spawn_in_lane(std::string key, boost::asio::awaitable<void> task) const {
  {
    // Looking up the key and adding it happen under one lock; otherwise two callers could both
    // miss it and run two lanes for the same key.
    std::lock_guard lock(lanes_->m);
    if (auto it = lanes_->waiting.find(key); it != lanes_->waiting.end()) {
      it->second.push_back(std::move(task));
      return;
    }
    // The empty queue marks the lane as running; the first task goes straight to run_lane() and is
    // never queued.
    lanes_->waiting.emplace(key, std::deque<boost::asio::awaitable<void>>{});
  }
  auto lane = run_lane(lanes_, std::move(key), std::move(task));
  spawn_awaitable(std::move(lane));
}

boost::asio::awaitable<void> Registry::run_lane(std::shared_ptr<Lanes> lanes, std::string key,
                                                boost::asio::awaitable<void> first) {
  boost::asio::awaitable<void> next = std::move(first);
  for (;;) {
    // run_task answers every failure itself: nothing escapes to end the lane early.
    auto current = std::move(next);
    co_await std::move(current);
    // Locked only after the wait, so the mutex is never held while a task runs. Testing for empty
    // and erasing under the same lock means a new call either lands in this queue or finds no key
    // and starts its own lane. With A running and B, C queued, B is taken next, then C, then the
    // key goes.
    std::lock_guard lock(lanes->m);
    auto it = lanes->waiting.find(key);
    QUORVEL_INVARIANT(it != lanes->waiting.end());  // the key stays while its lane runs
    if (it->second.empty()) {
      lanes->waiting.erase(it);
      break;
    }
    next = std::move(it->second.front());
    it->second.pop_front();
  }
}

std::string Registry::body_failed(std::string_view command, const char* what) {
  // The exception's text is not logged or passed on: it may quote what the body held.
  (void)what;
  auto& log = core::util::log::Logger::get("quorvel_app::commands");
  log.error("명령 실행 중 예외", {{"command", command}});
  return fmt::format("command {} failed", command);
}

nlohmann::ordered_json Registry::describe() const {
  std::vector<const Entry*> sorted;
  for (const auto& e : entries_) sorted.push_back(e.get());
  std::sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->name < b->name; });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Entry* e : sorted) {
    nlohmann::ordered_json args = nlohmann::ordered_json::array();
    for (const auto& a : e->args) {
      args.push_back({{"key", a.key}, {"type", a.type}, {"required", a.required}});
    }
    out.push_back({{"name", e->name}, {"args", std::move(args)}});
  }
  return out;
}

nlohmann::ordered_json Registry::describe_shapes() const {
  nlohmann::ordered_json out = describe();
  for (auto& c : out) {
    const Entry* e = find(c["name"].get_ref<const std::string&>());
    auto& args = c["args"];
    // describe() writes the arguments in entry order, so index i means the same argument on both
    // sides; find() cannot miss, as the names came from the entries.
    for (std::size_t i = 0; i < e->args.size(); ++i) args[i]["shape"] = e->args[i].shape;
    c["result"] = e->result;
  }
  return out;
}

// The pointer leads into the registry's own entry, so it must not outlive the registry.
const shape::Shape* Registry::result_shape(std::string_view command) const noexcept {
  const Entry* e = find(command);
  return e ? &e->result : nullptr;
}

}  // namespace quorvel::app
