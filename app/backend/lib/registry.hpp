#pragma once
// The command registry: the one handler through which every page calls the back end.
//
// A command is registered with its exact name, its argument keys (each with the type it
// is read as) and its body. An invocation is looked up by exact name, its arguments are
// read before the body runs (a missing key or a wrong type rejects the call and the body
// never runs), and the body runs as its own task on the registry's executor; an "at once"
// body answers on the calling thread before invoke() returns; an "ordered" body runs as
// a task too, but after every earlier call of that command with the same key (a
// session's input stays in the order it was typed). A name that is not registered
// (including one whose body is not built yet) is rejected as unknown.
//
// Thread-safety: register every command before the first invocation; after that,
// invoke() and the lookups may be called from any thread at once. Ordered calls are
// ordered as their invoke() calls are (one calling thread gives arrival order).
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "lib/args.hpp"
#include "lib/context.hpp"
#include "lib/raw_json.hpp"
#include "lib/shape.hpp"
#include "util/expected.hpp"

namespace quorvel::app {

// A body's answer: the JSON value that resolves the page's call, or the message that
// rejects it.
using CommandResult = core::util::Expected<RawJson, std::string>;
// Called exactly once per handled invocation, from any thread.
using Reply = std::function<void(CommandResult)>;

// Rejection texts of the command layer.
std::string command_not_found(std::string_view command);
std::string missing_required_key(std::string_view command, std::string_view key);
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// The arguments of a command that takes none.
struct NoArgs {};

template <class Args>
using TaskBody = boost::asio::awaitable<CommandResult> (*)(CommandContext, Args);
template <class Args>
using AtOnceBody = CommandResult (*)(const CommandContext&, Args);

// One argument key of a command and the member it is read into.
template <class Args>
struct ArgField {
  std::string key;
  std::string type;
  bool required;
  shape::Shape shape;  // as the back end reads it
  // Reads the key's value (nullptr when absent) into `out`; the error is the reader's text.
  std::function<core::util::Expected<void, std::string>(const nlohmann::json*, Args& out)> read;
};

template <class Args, class T>
ArgField<Args> arg(std::string key, T Args::*member) {
  constexpr bool optional = args::IsOptional<T>::value;
  ArgField<Args> field;
  field.key = std::move(key);
  field.type = args::type_name<T>();
  field.required = !optional;
  field.shape = shape::of<T>(shape::Mode::read);
  field.read = [member](const nlohmann::json* value,
                        Args& out) -> core::util::Expected<void, std::string> {
    if (value == nullptr) {
      if constexpr (optional) {
        out.*member = T{};
        return {};
      }
      return core::util::unexpected(std::string());  // reported as the missing key
    }
    auto r = args::read<T>(*value);
    if (!r) return core::util::unexpected(std::move(r).error());
    out.*member = std::move(*r);
    return {};
  };
  return field;
}

struct ArgInfo {
  std::string key;
  std::string type;
  bool required;
  shape::Shape shape;
};

// What the program hands to every body: where tasks run and how events leave.
struct Services {
  // A multi-threaded pool in the shipped program.
  boost::asio::any_io_executor executor;
  std::shared_ptr<EventEmitter> events;
  AppState state;
  std::shared_ptr<WindowHost> windows;  // null without a desktop shell
  // Where local terminal sessions read their PTY and run their actor and their bridge to
  // the pages: a thread of their own in the shipped program; `executor` when empty.
  boost::asio::any_io_executor terminals;
};

class Registry {
 public:
  explicit Registry(Services services);

  // `result` is the shape of the body's answer (shape::null() for nothing).
  template <class Args>
  void add_task(std::string name, std::vector<ArgField<Args>> fields, TaskBody<Args> body, shape::Shape result);
  template <class Args>
  void add_at_once(std::string name, std::vector<ArgField<Args>> fields, AtOnceBody<Args> body, shape::Shape result);
  // A task whose calls with equal `key_of(args)` run one after another, in arrival order.
  template <class Args>
  void add_ordered(std::string name, std::vector<ArgField<Args>> fields, std::string (*key_of)(const Args&),
                   TaskBody<Args> body, shape::Shape result);

  // Handles the invocation if `command` is registered: reads the arguments and starts the
  // body, or rejects through `reply`. Returns false, leaving `reply` uncalled, for any
  // other name. No allocation happens before a name matches.
  bool invoke(std::string_view command, const nlohmann::json& args, std::string_view window,
              Reply&& reply) const;
  // invoke(), answering an unknown name with "Command {} not found".
  void dispatch(std::string_view command, const nlohmann::json& args, std::string_view window,
                Reply&& reply) const;

  bool contains(std::string_view command) const noexcept { return find(command) != nullptr; }
  // Every command with its argument keys and types, sorted by name:
  // [{"name":..., "args":[{"key":..., "type":..., "required":...}]}]
  nlohmann::ordered_json describe() const;
  // The same with each argument's shape and each command's result shape:
  // [{"name":..., "args":[{"key", "type", "required", "shape"}], "result": <shape>}]
  nlohmann::ordered_json describe_shapes() const;
  // The result shape of a registered command; null for an unknown name.
  const shape::Shape* result_shape(std::string_view command) const noexcept;

 private:
  struct Entry {
    std::string name;
    std::vector<ArgInfo> args;
    shape::Shape result;
    // Reads the arguments and starts the body, or rejects through the reply.
    std::function<void(const Registry&, const nlohmann::json& args, CommandContext, Reply)> start;
  };

  const Entry* find(std::string_view command) const noexcept;
  void add(std::unique_ptr<Entry> entry);

  template <class Args>
  static bool read_fields(const std::vector<ArgField<Args>>& fields, std::string_view command,
                          const nlohmann::json& args, Args& out, const Reply& reply);
  template <class Args>
  static boost::asio::awaitable<void> run_task(TaskBody<Args> body, CommandContext context,
                                               Args args, Reply reply);
  void spawn_awaitable(boost::asio::awaitable<void> task) const;
  // The tasks of ordered calls waiting behind a running one, by command and key; a key
  // is present while its lane runs.
  struct Lanes {
    std::mutex m;
    std::map<std::string, std::deque<boost::asio::awaitable<void>>, std::less<>> waiting;
  };
  void spawn_in_lane(std::string key, boost::asio::awaitable<void> task) const;
  static boost::asio::awaitable<void> run_lane(std::shared_ptr<Lanes> lanes, std::string key,
                                               boost::asio::awaitable<void> first);
  // A body that throws is a fault of that body: the call is rejected, the host lives on.
  static std::string body_failed(std::string_view command, const char* what);

  Services services_;
  std::shared_ptr<Lanes> lanes_ = std::make_shared<Lanes>();
  std::vector<std::unique_ptr<Entry>> entries_;
  // Entries by name length: a lookup compares only names of its own length.
  static constexpr std::size_t kMaxName = 64;
  std::array<std::vector<const Entry*>, kMaxName + 1> by_length_;
};

template <class Args>
bool Registry::read_fields(const std::vector<ArgField<Args>>& fields, std::string_view command,
                           const nlohmann::json& args, Args& out, const Reply& reply) {
  for (const auto& field : fields) {
    const nlohmann::json* value = nullptr;
    if (args.is_object()) {
      auto it = args.find(field.key);
      if (it != args.end()) value = &*it;
    }
    if (value == nullptr && field.required) {
      reply(core::util::unexpected(missing_required_key(command, field.key)));
      return false;
    }
    auto r = field.read(value, out);
    if (!r) {
      reply(core::util::unexpected(invalid_args(field.key, command, r.error())));
      return false;
    }
  }
  return true;
}

template <class Args>
boost::asio::awaitable<void> Registry::run_task(TaskBody<Args> body, CommandContext context,
                                                Args args, Reply reply) {
  std::string command = context.command;
  CommandResult result;
  try {
    auto op = body(std::move(context), std::move(args));
    result = co_await std::move(op);
  } catch (const std::exception& e) {
    result = core::util::unexpected(body_failed(command, e.what()));
  } catch (...) {
    // Whatever was thrown, the page still gets its answer.
    result = core::util::unexpected(body_failed(command, nullptr));
  }
  reply(std::move(result));
}

template <class Args>
void Registry::add_task(std::string name, std::vector<ArgField<Args>> fields, TaskBody<Args> body,
                        shape::Shape result) {
  auto entry = std::make_unique<Entry>();
  entry->name = std::move(name);
  entry->result = std::move(result);
  for (const auto& f : fields) entry->args.push_back({f.key, f.type, f.required, f.shape});
  entry->start = [fields = std::move(fields), body](const Registry& self, const nlohmann::json& args,
                                                    CommandContext context, Reply reply) {
    Args parsed{};
    if (!read_fields(fields, context.command, args, parsed, reply)) return;
    auto task = run_task<Args>(body, std::move(context), std::move(parsed), std::move(reply));
    self.spawn_awaitable(std::move(task));
  };
  add(std::move(entry));
}

template <class Args>
void Registry::add_ordered(std::string name, std::vector<ArgField<Args>> fields, std::string (*key_of)(const Args&),
                           TaskBody<Args> body, shape::Shape result) {
  auto entry = std::make_unique<Entry>();
  entry->name = std::move(name);
  entry->result = std::move(result);
  for (const auto& f : fields) entry->args.push_back({f.key, f.type, f.required, f.shape});
  entry->start = [fields = std::move(fields), key_of, body](const Registry& self, const nlohmann::json& args,
                                                            CommandContext context, Reply reply) {
    Args parsed{};
    if (!read_fields(fields, context.command, args, parsed, reply)) return;
    // The command's name is part of the key: lanes of two commands never wait on each other.
    std::string key = context.command + '\n' + key_of(parsed);
    auto task = run_task<Args>(body, std::move(context), std::move(parsed), std::move(reply));
    self.spawn_in_lane(std::move(key), std::move(task));
  };
  add(std::move(entry));
}

template <class Args>
void Registry::add_at_once(std::string name, std::vector<ArgField<Args>> fields, AtOnceBody<Args> body,
                           shape::Shape result) {
  auto entry = std::make_unique<Entry>();
  entry->name = std::move(name);
  entry->result = std::move(result);
  for (const auto& f : fields) entry->args.push_back({f.key, f.type, f.required, f.shape});
  entry->start = [fields = std::move(fields), body](const Registry&, const nlohmann::json& args,
                                                    CommandContext context, Reply reply) {
    Args parsed{};
    if (!read_fields(fields, context.command, args, parsed, reply)) return;
    CommandResult result = [&]() -> CommandResult {
      try {
        return body(context, std::move(parsed));
      } catch (const std::exception& e) {
        return core::util::unexpected(body_failed(context.command, e.what()));
      }
    }();
    reply(std::move(result));
  };
  add(std::move(entry));
}

}  // namespace quorvel::app
