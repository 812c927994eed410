/*
 * Keeps configurations and clients in maps keyed by server id, and turns a configuration into a
 * running client in three steps: begin_start checks and marks the id, connect talks to the server,
 * and finish_start clears the mark and stores or refuses the client. Once begin_start has
 * succeeded, finish_start must follow even when connecting failed. The functions taking a
 * SharedRegistry run these same steps but lock only around the first and last. Listings and
 * lookups go over the client map, mostly through walk, which puts built-in servers first so that
 * their tool names win. Tool and prompt calls look the client up at once and return a coroutine
 * that owns it.
 */
#include "mcp/registry/registry.hpp"

#include "util/log.hpp"
#include "util/text.hpp"

namespace quorvel::core::mcp::registry {

namespace asio = boost::asio;
using client::McpClient;
using client::McpClientError;
using util::unexpected;

namespace {

util::log::Logger& logger() { return util::log::Logger::get("quorvel_core::mcp::registry"); }

McpRegistryError not_found(std::string id) { return {McpRegistryError::Kind::NotFound, std::move(id)}; }
// The bound is copied for OverLimit only. In the other kinds McpClientError::bound is just its
// default value, which would read as a real bound if it were passed on, so there the optional
// stays empty.
McpRegistryError client_error(const McpClientError& e) {
  McpRegistryError wrapped{McpRegistryError::Kind::Client, e.display()};
  if (e.kind == McpClientError::Kind::OverLimit) wrapped.bound = e.bound;
  return wrapped;
}

// Wraps an error that is already known in an awaitable, so that call_tool, call_tool_text and
// get_prompt, which are plain functions, return one type on both their paths.
template <class T>
asio::awaitable<McpRegistry::Result<T>> fail_now(McpRegistryError e) {
  co_return unexpected(std::move(e));
}

// The client pointer is taken by value, so the coroutine frame keeps the client alive until its
// answer arrives, even if a stop takes it out of the registry meanwhile. The two coroutines below
// rely on the same.
asio::awaitable<McpRegistry::Result<types::ToolCallResult>> run_tool_call(McpClient::Ptr c, std::string name,
                                                                          transport::ToolArguments args) {
  auto r = co_await c->call_tool(std::move(name), std::move(args));
  if (!r) co_return unexpected(client_error(r.error()));
  co_return std::move(*r);
}

asio::awaitable<McpRegistry::Result<std::shared_ptr<const std::string>>> run_tool_call_text(
    McpClient::Ptr c, std::string name, transport::ToolArguments args) {
  auto r = co_await c->call_tool_text(std::move(name), std::move(args));
  if (!r) co_return unexpected(client_error(r.error()));
  co_return std::move(*r);
}

asio::awaitable<McpRegistry::Result<types::PromptGetResult>> run_prompt_get(McpClient::Ptr c, std::string name,
                                                                            std::map<std::string, std::string> args) {
  auto r = co_await c->get_prompt(std::move(name), std::move(args));
  if (!r) co_return unexpected(client_error(r.error()));
  co_return std::move(*r);
}

bool is_builtin(const McpClient& c) { return std::holds_alternative<types::BuiltinTransport>(c.config().transport); }

// The running clients in walk order: built-in servers first, then the others, each group
// in id order. f(id, client, builtin) returns true to stop the walk.
template <class F>
void walk(const std::map<std::string, McpClient::Ptr>& clients, F&& f) {
  // Two passes over one sorted map give the order without sorting. With "a" on stdio and "b" and
  // "c" built in, the visits are b, c, a. The return inside the loops ends both passes, not just
  // the current one.
  for (const bool builtin : {true, false}) {
    for (const auto& [id, c] : clients) {
      if (is_builtin(*c) == builtin && f(id, *c, builtin)) return;
    }
  }
}

}  // namespace

std::string McpRegistryError::display() const {
  switch (kind) {
    case Kind::NotFound: return "서버를 찾을 수 없습니다: " + text;
    case Kind::AlreadyRegistered: return "서버가 이미 등록되어 있습니다: " + text;
    case Kind::AlreadyRunning: return "서버가 이미 실행 중입니다: " + text;
    case Kind::Client: return "클라이언트 에러: " + text;
    case Kind::BuiltinId: return "내장 서버의 id는 다른 명령이나 트랜스포트에 쓸 수 없습니다: " + text;
    case Kind::ListsFull: return "실행 중인 서버의 목록이 모두 합쳐 너무 큽니다: " + text;
  }
  // Reached only by a value outside the enumerators, since each kind returns in the switch.
  return {};
}

McpRegistry::McpRegistry(asio::any_io_executor ex, client::ClientOptions options)
    : ex_(std::move(ex)), options_(std::move(options)) {}

// All the checks come before the id is marked, and the result holds its own copies, so connect can
// run without the registry.
McpRegistry::Result<McpRegistry::PendingStart> McpRegistry::begin_start(const std::string& id) {
  PendingStart start;
  if (auto c = clients_.find(id); c != clients_.end()) {
    // A client in the map blocks a start only while it runs or while a start of its id is pending.
    if (c->second->is_running() || starting_.count(id)) {
      return unexpected(McpRegistryError{McpRegistryError::Kind::AlreadyRunning, id});
    }
    // Its transport ended: the start replaces it.
    start.ended = std::move(c->second);
    // The entry has to go as well: the move left a null pointer in it, and walk and the other
    // loops dereference each entry unchecked.
    clients_.erase(c);
  }
  // While a first start is connecting, the id has no entry in clients_, so the check above cannot
  // see it. This one refuses the second start.
  if (starting_.count(id)) return unexpected(McpRegistryError{McpRegistryError::Kind::AlreadyRunning, id});
  auto it = configs_.find(id);
  if (it == configs_.end()) return unexpected(not_found(id));
  start.id = id;
  // A copy: an update_config made while the server connects changes the stored configuration but
  // not this start.
  start.config = it->second;
  if (auto* b = std::get_if<types::BuiltinTransport>(&start.config.transport)) {
    // Handlers are found by the handler id inside the transport, which may differ from the server
    // id.
    auto h = handlers_.find(b->handler_id);
    if (h == handlers_.end()) {
      return unexpected(client_error(McpClientError::init("내장 핸들러를 찾을 수 없습니다: " + b->handler_id)));
    }
    start.handler = h->second;
  }
  start.executor = ex_;
  start.options = options_;
  // Done last, so that no refusal above leaves the id marked. A mark that finish_start never
  // clears would make each later start of this id fail as AlreadyRunning.
  starting_.insert(id);
  return start;
}

asio::awaitable<McpClient::Result<McpClient::Ptr>> McpRegistry::connect(PendingStart start) {
  // The old client is shut down completely before the new connection begins, so the two do not
  // overlap.
  if (start.ended) co_await start.ended->disconnect();
  // begin_start sets the handler only for a built-in transport, so its presence chooses the path.
  if (start.handler) {
    auto made = co_await McpClient::connect_builtin(std::move(start.config), std::move(start.handler));
    co_return made;
  }
  auto made = co_await McpClient::connect(start.executor, std::move(start.config), std::move(start.options));
  co_return made;
}

// Not a coroutine, so it cannot await a disconnect itself. A client it refuses goes into discard,
// which the caller disconnects after releasing any lock; discard stays untouched when connecting
// failed or the client was stored.
McpRegistry::Result<void> McpRegistry::finish_start(const std::string& id, McpClient::Result<McpClient::Ptr> made,
                                                    McpClient::Ptr& discard) {
  // First, before any return, so that a failed or refused start can be tried again.
  starting_.erase(id);
  if (!made) return unexpected(client_error(made.error()));
  // The lock may have been free during the handshake, so an unregister can have removed the
  // configuration since begin_start.
  if (!configs_.count(id)) {
    discard = std::move(*made);
    return unexpected(not_found(id));
  }
  // Every agent's listing carries every server's lists: their sum is bounded too.
  std::size_t all = (*made)->list_bytes();
  // The new client is not in the map yet, so it is counted once. With a bound of 100 and others
  // holding 60 and 30, a new client of 10 makes 100 and is stored, while one of 11 makes 101 and
  // is refused.
  for (const auto& [other, c] : clients_) all += c->list_bytes();
  if (all > options_.max_all_lists_bytes) {
    logger().warn("서버 목록 합계 한도 초과로 시작하지 않습니다", {{"server_id", id}, {"bytes", all}});
    discard = std::move(*made);
    return unexpected(McpRegistryError{McpRegistryError::Kind::ListsFull,
                                       id + " (" + std::to_string(all) + "바이트, 최대 " +
                                           std::to_string(options_.max_all_lists_bytes) + "바이트)",
                                       peer::Bound::AllListsBytes});
  }
  clients_[id] = std::move(*made);
  return {};
}

// There is no check that the client still runs, so one whose transport ended can be taken out too.
// Once it is erased, lookups no longer find it, while calls already under way hold their own
// pointer.
McpRegistry::Result<McpClient::Ptr> McpRegistry::take_client(const std::string& id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return unexpected(not_found(id));
  McpClient::Ptr c = std::move(it->second);
  clients_.erase(it);
  return c;
}

asio::awaitable<McpRegistry::Result<void>> McpRegistry::start_server(std::string id) {
  auto start = begin_start(id);
  if (!start) co_return unexpected(std::move(start.error()));
  auto connecting = connect(std::move(*start));
  auto made = co_await std::move(connecting);
  McpClient::Ptr discard;
  auto stored = finish_start(id, std::move(made), discard);
  if (discard) co_await discard->disconnect();
  co_return stored;
}

asio::awaitable<void> McpRegistry::start_auto_servers() {
  // The ids are copied before the first await, so no iterator into configs_ is held while a start
  // is suspended.
  std::vector<std::string> due;
  for (const auto& [id, config] : configs_)
    if (config.autoStart) due.push_back(id);
  for (auto& id : due) {
    auto op = start_server(id);
    auto r = co_await std::move(op);
    if (!r) logger().error("자동 시작 MCP 서버 연결 실패", {{"server_id", id}, {"error", r.error().display()}});
  }
}

asio::awaitable<McpRegistry::Result<void>> McpRegistry::stop_server(std::string id) {
  auto taken = take_client(id);
  if (!taken) co_return unexpected(std::move(taken.error()));
  co_await (*taken)->disconnect();
  co_return Result<void>{};
}

asio::awaitable<McpRegistry::Result<types::McpServerConfig>> McpRegistry::unregister(std::string id) {
  // A configured server without a client is a normal case, and stop_server would answer NotFound
  // for it, so the stop is skipped and only the configuration decides the result.
  if (clients_.count(id)) {
    auto stopped = co_await stop_server(id);
    if (!stopped) co_return unexpected(std::move(stopped.error()));
  }
  co_return remove_config(id);
}

McpRegistry::Result<types::McpServerConfig> McpRegistry::remove_config(const std::string& id) {
  auto it = configs_.find(id);
  if (it == configs_.end()) return unexpected(not_found(id));
  types::McpServerConfig removed = std::move(it->second);
  configs_.erase(it);
  return removed;
}

// Tells whether the configuration would put something else under a reserved id. If "files" is
// reserved for handler "fs", a built-in transport with "fs" gives false, while one with "web" or a
// stdio transport gives true. An id that is not reserved gives false.
bool McpRegistry::takes_builtin_id(const types::McpServerConfig& config) const {
  auto it = builtin_ids_.find(config.id);
  if (it == builtin_ids_.end()) return false;
  const auto* b = std::get_if<types::BuiltinTransport>(&config.transport);
  return b == nullptr || b->handler_id != it->second;
}

McpRegistry::Result<void> McpRegistry::register_server(types::McpServerConfig config) {
  // Checked before the duplicate test, so a foreign configuration under a built-in id is reported
  // as BuiltinId even when that id is already stored.
  if (takes_builtin_id(config)) return unexpected(McpRegistryError{McpRegistryError::Kind::BuiltinId, config.id});
  if (configs_.count(config.id)) return unexpected(McpRegistryError{McpRegistryError::Kind::AlreadyRegistered, config.id});
  logger().info("MCP 서버 등록", {{"server_id", config.id}, {"name", config.name}});
  // The key is a separate copy because config itself is moved into the map in the same call.
  std::string id = config.id;
  configs_.emplace(std::move(id), std::move(config));
  return {};
}

// Changes the stored configuration only. A running client keeps the one it was started with, so
// the new values apply from its next start.
McpRegistry::Result<void> McpRegistry::update_config(types::McpServerConfig config) {
  auto it = configs_.find(config.id);
  if (it == configs_.end()) return unexpected(not_found(config.id));
  if (takes_builtin_id(config)) return unexpected(McpRegistryError{McpRegistryError::Kind::BuiltinId, config.id});
  it->second = std::move(config);
  return {};
}

void McpRegistry::register_builtin_server(types::McpServerConfig config) {
  const auto* b = std::get_if<types::BuiltinTransport>(&config.transport);
  if (b == nullptr) return;
  // Reserved before anything is stored. The register_server call below then passes its built-in
  // check, because the handler ids match. Registering the same id again with another handler moves
  // the reservation to that handler. The pointer b leads into config, so it must be read before
  // config is moved.
  builtin_ids_[config.id] = b->handler_id;
  auto it = configs_.find(config.id);
  if (it == configs_.end()) {
    (void)register_server(std::move(config));
    return;
  }
  if (it->second.transport == config.transport) return;  // the stored one (its name, autoStart) stays
  logger().warn("내장 서버 id로 저장된 다른 서버 설정은 불러오지 않습니다", {{"server_id", config.id}});
  it->second = std::move(config);
}

// Stores without the checks of register_server: an entry replaces whatever its id held, and the
// last of several with one id wins. A clash with a built-in id is settled by
// register_builtin_server when that runs after the loading.
void McpRegistry::load_configs(std::vector<types::McpServerConfig> configs) {
  for (auto& c : configs) {
    std::string id = c.id;
    configs_[id] = std::move(c);
  }
}

void McpRegistry::register_builtin_handler(std::shared_ptr<transport::BuiltinHandler> handler) {
  std::string id = handler->id();
  logger().info("내장 MCP 핸들러 등록", {{"handler_id", id}});
  handlers_[id] = std::move(handler);
  // Rebuilt from all the handlers rather than added to, because a handler registered under an
  // existing id replaces the old one, whose tool names must not stay reserved.
  builtin_tool_looks_.clear();
  for (const auto& [handler_id, h] : handlers_)
    for (const auto& t : h->list_tools()) builtin_tool_looks_.insert(util::name_skeleton(t.name));
  // The cached verdicts were reached against the previous set of names and could now be wrong.
  look_alikes_.clear();
}

// Although const, this writes to the look_alikes_ cache, so even read-only queries that reach it
// need the owner's lock. When the cache is full it is emptied whole, which costs a recomputation
// but changes no verdict.
bool McpRegistry::passes_for_builtin_tool(const std::string& name) const {
  if (auto it = look_alikes_.find(name); it != look_alikes_.end()) return it->second;
  // Bounded: tool names come from the servers.
  if (look_alikes_.size() >= kLookAlikesKept) look_alikes_.clear();
  // Hidden characters withhold a name even when no handler is registered. An exact match needs no
  // test of its own, since equal names have equal skeletons: with a built-in "read_file", both
  // "read_file" and "Read_File" are withheld.
  const bool withheld = util::name_hides_characters(name) ||
                        (!builtin_tool_looks_.empty() && builtin_tool_looks_.count(util::name_skeleton(name)) > 0);
  look_alikes_.emplace(name, withheld);
  return withheld;
}

std::vector<types::McpServerConfig> McpRegistry::configs() const {
  std::vector<types::McpServerConfig> out;
  for (const auto& [id, c] : configs_) out.push_back(c);
  return out;
}

// Null when the id has no client. A client whose transport ended is still returned, so callers
// that need a live one ask is_server_running.
McpClient::Ptr McpRegistry::get_client(const std::string& id) const {
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second;
}

bool McpRegistry::is_server_running(const std::string& id) const {
  auto it = clients_.find(id);
  return it != clients_.end() && it->second->is_running();
}

std::vector<types::McpServerInfo> McpRegistry::list_servers() const {
  std::vector<types::McpServerInfo> out;
  for (const auto& [id, config] : configs_) {
    // The client's own information comes first, so a server that ended shows its error. Without a
    // client, the starting mark separates a start under way from a server that is merely
    // registered.
    if (auto c = get_client(id)) {
      out.push_back(c->to_info());
    } else if (starting_.count(id)) {
      out.push_back(types::McpServerInfo{config, {types::McpServerStatus::State::starting, {}}, std::nullopt,
                                         std::nullopt, {}, {}, {}});
    } else {
      out.push_back(types::McpServerInfo{config, {types::McpServerStatus::State::registered, {}}, std::nullopt,
                                         std::nullopt, {}, {}, {}});
    }
  }
  return out;
}

void McpRegistry::for_each_offered_tool(
    const std::function<void(const std::string&, const types::ToolDefinition&)>& f) const {
  // Complete before the first other server is visited, because walk finishes the built-in ones
  // first. It holds names that running built-in servers list, while passes_for_builtin_tool works
  // from the handlers' names and also catches look-alikes. Two servers that are not built in may
  // both offer one name, and both are passed to f.
  std::set<std::string> builtin_names;
  walk(clients_, [&](const std::string& id, const McpClient& c, bool builtin) {
    // f runs while this client's std::mutex is held, and a thread cannot lock that a second time.
    // This is why f must not call the client.
    c.with_tools([&](const std::vector<types::ToolDefinition>& tools) {
      for (const auto& t : tools) {
        if (builtin) {
          builtin_names.insert(t.name);
        } else if (builtin_names.count(t.name) || passes_for_builtin_tool(t.name)) {
          continue;  // a built-in tool's name, or one that passes for it, is not taken over
        }
        f(id, t);
      }
    });
    return false;
  });
}

std::vector<std::pair<std::string, types::ToolDefinition>> McpRegistry::all_tools() const {
  std::vector<std::pair<std::string, types::ToolDefinition>> out;
  // Each definition is copied, so the result stays valid after the lists change or their clients
  // stop.
  for_each_offered_tool([&out](const std::string& id, const types::ToolDefinition& t) { out.emplace_back(id, t); });
  return out;
}

void McpRegistry::for_each_prompt(
    const std::function<void(const std::string&, const types::PromptDefinition&)>& f) const {
  // Prompt names are not filtered: one that two servers share is passed on twice, a built-in
  // server's first.
  walk(clients_, [&f](const std::string& id, const McpClient& c, bool) {
    c.with_prompts([&](const std::vector<types::PromptDefinition>& prompts) {
      for (const auto& p : prompts) f(id, p);
    });
    return false;
  });
}

void McpRegistry::for_each_resource(
    const std::function<void(const std::string&, const types::ResourceDefinition&)>& f) const {
  // Goes over the map directly instead of through walk, so built-in servers get no precedence
  // here.
  for (const auto& [id, c] : clients_) {
    c->with_resources([&f, &server = id](const std::vector<types::ResourceDefinition>& resources) {
      for (const auto& r : resources) f(server, r);
    });
  }
}

std::vector<std::pair<std::string, types::PromptDefinition>> McpRegistry::all_prompts() const {
  std::vector<std::pair<std::string, types::PromptDefinition>> out;
  walk(clients_, [&](const std::string& id, const McpClient& c, bool) {
    // prompts() returns a copy, so the client's lock is released before the loop and the elements
    // can be moved out.
    for (auto& p : c.prompts()) out.emplace_back(id, std::move(p));
    return false;
  });
  return out;
}

// Both lookups below run on every relayed tool call: they read the lists in place. A name
// a built-in server offers is found there before any other server is looked at, and a
// name any built-in handler has (or one that passes for it) is never looked up on
// another server, so another server's tool of that name is never reached.
std::optional<bool> McpRegistry::is_tool_readonly(const std::string& name) const {
  // Stays empty when no server looked at has the tool, which callers can tell apart from false.
  std::optional<bool> hint;
  const bool reserved = passes_for_builtin_tool(name);
  walk(clients_, [&](const std::string&, const McpClient& c, bool builtin) {
    // The built-in servers have all been visited by now, so ending the walk here leaves the answer
    // to them alone.
    if (!builtin && reserved) return true;
    hint = c.with_tools([&](const std::vector<types::ToolDefinition>& tools) -> std::optional<bool> {
      for (const auto& tool : tools) {
        // A tool without annotations counts as not read-only.
        if (tool.name == name) return tool.annotations ? tool.annotations->readOnlyHint : false;
      }
      return std::nullopt;
    });
    return hint.has_value();
  });
  return hint;
}

std::vector<std::string> McpRegistry::servers_offering_tool(const std::string& name) const {
  std::vector<std::string> ids;
  bool builtin_offers = false;
  const bool reserved = passes_for_builtin_tool(name);
  walk(clients_, [&](const std::string& id, const McpClient& c, bool builtin) {
    // Past the built-in servers only when none of them offers the name, and it is none
    // a built-in handler has, whether its server runs or not.
    if (!builtin && (builtin_offers || reserved)) return true;
    c.with_tools([&](const std::vector<types::ToolDefinition>& tools) {
      for (const auto& tool : tools)
        if (tool.name == name) ids.push_back(id);
    });
    // Tests everything collected so far, not just this server: if built-in "a" offers the tool and
    // built-in "b" does not, ids still holds "a" and the flag stays true. For other servers it
    // becomes false, but they are reached only when it was false already.
    builtin_offers = builtin && !ids.empty();
    return false;
  });
  return ids;
}

std::optional<std::string> McpRegistry::find_server_for_prompt(const std::string& name) const {
  std::optional<std::string> found;
  for_each_prompt([&](const std::string& id, const types::PromptDefinition& p) {
    // for_each_prompt cannot be stopped early, so the test of found keeps the first match from
    // being overwritten by later ones.
    if (!found && p.name == name) found = id;
  });
  return found;
}

// Deliberately not a coroutine: an asio awaitable starts only when awaited, so a lookup inside one
// would happen after the caller had released the registry's lock. Here it is done before the
// function returns.
asio::awaitable<McpRegistry::Result<types::ToolCallResult>> McpRegistry::call_tool(
    std::string server_id, std::string name, transport::ToolArguments arguments) const {
  McpClient::Ptr c = get_client(server_id);
  if (!c) return fail_now<types::ToolCallResult>(not_found(std::move(server_id)));
  return run_tool_call(std::move(c), std::move(name), std::move(arguments));
}

asio::awaitable<McpRegistry::Result<std::shared_ptr<const std::string>>> McpRegistry::call_tool_text(
    std::string server_id, std::string name, transport::ToolArguments arguments) const {
  McpClient::Ptr c = get_client(server_id);
  if (!c) return fail_now<std::shared_ptr<const std::string>>(not_found(std::move(server_id)));
  return run_tool_call_text(std::move(c), std::move(name), std::move(arguments));
}

// An unknown server is reported through the returned operation, not at the call, so callers handle
// it where they await.
asio::awaitable<McpRegistry::Result<types::PromptGetResult>> McpRegistry::get_prompt(
    std::string server_id, std::string name, std::map<std::string, std::string> arguments) const {
  McpClient::Ptr c = get_client(server_id);
  if (!c) return fail_now<types::PromptGetResult>(not_found(std::move(server_id)));
  return run_prompt_get(std::move(c), std::move(name), std::move(arguments));
}

// Other operations may run between the two locks. The starting mark keeps out a second start of
// this id, and finish_start notices a configuration removed meanwhile. The registry pointer is
// held by value, so the registry outlives the waits.
asio::awaitable<McpRegistry::Result<void>> start_server(SharedRegistry registry, std::string id) {
  auto first = registry->lock();
  auto reg = co_await std::move(first);
  auto start = reg->begin_start(id);
  // Released before the result is examined, so the refusal path gives the lock back too. What
  // connect needs is already copied into start.
  reg.unlock();
  if (!start) co_return unexpected(std::move(start.error()));
  // The handshake and the listings may take up to their limits: nobody waits on them.
  auto connecting = McpRegistry::connect(std::move(*start));
  auto made = co_await std::move(connecting);
  auto again = registry->lock();
  reg = co_await std::move(again);
  McpClient::Ptr discard;
  // Called for a failed connection as well, since only this clears the starting mark.
  auto stored = reg->finish_start(id, std::move(made), discard);
  // Must come before the disconnect, which may wait on the server.
  reg.unlock();
  if (discard) co_await discard->disconnect();
  co_return stored;
}

asio::awaitable<McpRegistry::Result<void>> stop_server(SharedRegistry registry, std::string id) {
  auto op = registry->lock();
  auto reg = co_await std::move(op);
  // While a start is still connecting there is no client to take, so the stop answers NotFound and
  // the start goes on.
  auto taken = reg->take_client(id);
  reg.unlock();
  if (!taken) co_return unexpected(std::move(taken.error()));
  co_await (*taken)->disconnect();
  co_return McpRegistry::Result<void>{};
}

asio::awaitable<McpRegistry::Result<types::McpServerConfig>> unregister(SharedRegistry registry, std::string id) {
  auto op = registry->lock();
  auto reg = co_await std::move(op);
  auto taken = reg->take_client(id);
  // Taken out and the configuration removed under one hold, so no start slips between.
  auto removed = reg->remove_config(id);
  reg.unlock();
  if (taken) co_await (*taken)->disconnect();
  co_return removed;
}

asio::awaitable<void> start_auto_servers(SharedRegistry registry) {
  auto op = registry->lock();
  auto reg = co_await std::move(op);
  std::vector<std::string> due;
  // configs() returns copies, and only the ids are kept. One unregistered before its turn fails as
  // NotFound and is logged.
  for (const auto& config : reg->configs())
    if (config.autoStart) due.push_back(config.id);
  reg.unlock();
  for (auto& id : due) {
    // The servers start one after another, each taking the lock for itself, so a slow one delays
    // those after it but does not block other users of the registry.
    auto start = start_server(registry, id);
    auto r = co_await std::move(start);
    if (!r) logger().error("자동 시작 MCP 서버 연결 실패", {{"server_id", id}, {"error", r.error().display()}});
  }
}

}  // namespace quorvel::core::mcp::registry
