// The configured MCP servers for the page: register, change and remove configurations
// (each change written to mcp-servers.json), list them with their state, start and stop
// them. Events go out only after the registry's lock is released.
#include <nlohmann/json.hpp>

#include "commands/commands.hpp"
#include "commands/mcp_access.hpp"
#include "commands/page_events.hpp"
#include "mcp/types/server.hpp"
#include "util/json_record.hpp"

namespace quorvel::core::mcp::types {

// The status is written by hand (a name, or {"error": message}); found by shape::of
// through the type's namespace.
inline ::quorvel::app::shape::Shape json_shape(util::json::Tag<McpServerStatus>, ::quorvel::app::shape::Mode) {
  namespace s = ::quorvel::app::shape;
  return s::either({s::one_of({"registered", "starting", "running", "stopped"}),
                    s::record({s::field("error", s::string())})});
}

}  // namespace quorvel::core::mcp::types

namespace quorvel::app::commands {

namespace {

using core::mcp::types::McpServerConfig;
using core::util::unexpected;

// The member names here and in ServerIdArgs equal the argument names bound in
// register_mcp_server_commands.
struct ConfigArgs {
  McpServerConfig config;
};
struct ServerIdArgs {
  std::string serverId;
};

// A saved change whose file write failed is still made; the caller learns of the failure.
boost::asio::awaitable<CommandResult> persisted(AppState state) {
  // Callers must have released the registry: persist_mcp_to_disk takes that lock itself.
  auto op = persist_mcp_to_disk(std::move(state));
  auto written = co_await std::move(op);
  if (!written) co_return unexpected(written.error());
  // Null is the whole answer of a change; the page learns the new state by listing the servers.
  co_return RawJson::null();
}

using ConfigChange = core::mcp::registry::McpRegistry::Result<void> (core::mcp::registry::McpRegistry::*)(
    McpServerConfig);

// Changes the stored configurations; on success, once the registry is released, writes them.
boost::asio::awaitable<CommandResult> change_config(AppState state, ConfigChange change, McpServerConfig config) {
  // The state is passed as a copy here because the write below needs it again, where it is finally
  // moved.
  auto op = mcp_registry(state);
  auto registry = co_await std::move(op);
  auto op2 = registry->lock();
  auto reg = co_await std::move(op2);
  // The member pointer selects register_server or update_config, which share one signature, so
  // locking, error text and saving are written once for both.
  auto r = ((*reg).*change)(std::move(config));
  // Released before persisted runs, which locks the same registry again; still holding it would
  // leave this coroutine waiting for itself.
  reg.unlock();
  // A refused change returns here, so the file is not rewritten for it.
  if (!r) co_return unexpected(r.error().display());
  auto op3 = persisted(std::move(state));
  co_return co_await std::move(op3);
}

boost::asio::awaitable<CommandResult> mcp_register_server(CommandContext context, ConfigArgs args) {
  auto op = change_config(context.state, &core::mcp::registry::McpRegistry::register_server, std::move(args.config));
  co_return co_await std::move(op);
}

boost::asio::awaitable<CommandResult> mcp_update_server(CommandContext context, ConfigArgs args) {
  auto op = change_config(context.state, &core::mcp::registry::McpRegistry::update_config, std::move(args.config));
  co_return co_await std::move(op);
}

boost::asio::awaitable<CommandResult> mcp_unregister_server(CommandContext context, ServerIdArgs args) {
  auto op = mcp_registry(context.state);
  auto registry = co_await std::move(op);
  // A running server is stopped first, without an event.
  auto op3 = core::mcp::registry::unregister(registry, std::move(args.serverId));
  // unregister gets the registry's handle instead of a held lock, so there is no unlock to do
  // here, unlike in change_config.
  auto r = co_await std::move(op3);
  if (!r) co_return unexpected(r.error().display());
  // Reached after a successful removal only. If this write fails, the server is gone from the
  // registry while the caller still gets an error.
  auto op4 = persisted(context.state);
  co_return co_await std::move(op4);
}

boost::asio::awaitable<CommandResult> mcp_list_servers(CommandContext context, NoArgs) {
  auto op = mcp_registry(context.state);
  auto registry = co_await std::move(op);
  auto op2 = registry->lock();
  auto reg = co_await std::move(op2);
  // Held by value, so turning the list into JSON happens after the registry is free for other
  // commands.
  auto servers = reg->list_servers();
  reg.unlock();
  co_return RawJson{core::util::json::write(servers)};
}

boost::asio::awaitable<CommandResult> mcp_start_server(CommandContext context, ServerIdArgs args) {
  auto op = mcp_registry(context.state);
  auto registry = co_await std::move(op);
  // The registry is not held while the server starts.
  auto op3 = core::mcp::registry::start_server(registry, args.serverId);
  auto started = co_await std::move(op3);
  if (!started) {
    // The same text goes two ways: to the windows as an event and to the caller as the command's
    // error. The event is built first, since the return moves the text away.
    std::string text = started.error().display();
    context.events->emit_all(events::kMcpServerError,
                             RawJson::of(nlohmann::json{{"error", text}, {"server_id", args.serverId}}));
    co_return unexpected(std::move(text));
  }
  // Read anew: another command may have stopped it in between.
  auto op4 = registry->lock();
  auto reg = co_await std::move(op4);
  // These defaults go out as they are when the client is gone by now, and the name also stays
  // empty when the client has no server info. The started event is sent in either case, because
  // the start itself succeeded.
  std::string server_name;
  std::size_t tools_count = 0;
  if (auto client = reg->get_client(args.serverId)) {
    if (auto info = client->server_info()) server_name = info->name;
    // The lambda takes just the count out, so the tool list is not copied while the registry is
    // held.
    tools_count = client->with_tools([](const auto& tools) { return tools.size(); });
  }
  // Name and count are plain local values by now, so the event needs neither the client nor the
  // lock.
  reg.unlock();
  context.events->emit_all(events::kMcpServerStarted, RawJson::of(nlohmann::json{{"server_id", args.serverId},
                                                                                 {"server_name", server_name},
                                                                                 {"tools_count", tools_count}}));
  co_return RawJson::null();
}

boost::asio::awaitable<CommandResult> mcp_stop_server(CommandContext context, ServerIdArgs args) {
  auto op = stop_mcp_server(context.state, context.events, std::move(args.serverId));
  auto stopped = co_await std::move(op);
  // stop_mcp_server has already sent the event on success; sending one here would announce the
  // stop twice.
  if (!stopped) co_return unexpected(std::move(stopped).error());
  co_return RawJson::null();
}

}  // namespace

// Shared by the stop command and callers outside this unit, hence placed after the unnamed
// namespace. It takes the emitter itself instead of a CommandContext.
boost::asio::awaitable<core::util::Expected<void>> stop_mcp_server(AppState state, std::shared_ptr<EventEmitter> events,
                                                                   std::string server_id) {
  auto op = mcp_registry(std::move(state));
  auto registry = co_await std::move(op);
  // The id is passed without a move because the event below still needs it.
  auto op3 = core::mcp::registry::stop_server(registry, server_id);
  auto stopped = co_await std::move(op3);
  // A failed stop is reported to the caller alone: no stopped event goes out, and no error event
  // either, unlike a failed start.
  if (!stopped) co_return unexpected(stopped.error().display());
  events->emit_all(events::kMcpServerStopped, RawJson::of(nlohmann::json{{"server_id", server_id}}));
  co_return core::util::Expected<void>{};
}

// Binds each command name to its argument list, handler and result shape. The shape has to agree
// with what the handler returns: null for the changes, start and stop, an array of McpServerInfo
// for the list. A handler that begins to answer something else needs its shape changed here as
// well.
void register_mcp_server_commands(Registry& registry) {
  registry.add_task<ConfigArgs>("mcp_register_server", {arg("config", &ConfigArgs::config)}, &mcp_register_server,
                                shape::null());
  registry.add_task<ConfigArgs>("mcp_update_server", {arg("config", &ConfigArgs::config)}, &mcp_update_server,
                                shape::null());
  registry.add_task<ServerIdArgs>("mcp_unregister_server", {arg("serverId", &ServerIdArgs::serverId)},
                                  &mcp_unregister_server, shape::null());
  registry.add_task<NoArgs>("mcp_list_servers", {}, &mcp_list_servers,
                            shape::of<std::vector<core::mcp::types::McpServerInfo>>());
  registry.add_task<ServerIdArgs>("mcp_start_server", {arg("serverId", &ServerIdArgs::serverId)}, &mcp_start_server,
                                  shape::null());
  registry.add_task<ServerIdArgs>("mcp_stop_server", {arg("serverId", &ServerIdArgs::serverId)}, &mcp_stop_server,
                                  shape::null());
}

}  // namespace quorvel::app::commands
