// Opening terminal sessions (SSH and local shells), carrying input and sizes to them,
// closing and listing them.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "commands/page_events.hpp"
#include "commands/session_bridge.hpp"
#include "commands/session_common.hpp"
#include "mcp/relay/relay.hpp"
#include "session/local_pty.hpp"
#include "session/profiles.hpp"
#include "ssh/auth_method.hpp"
#include "ssh/connect_mode.hpp"
#include "util/blocking.hpp"
#include "util/channel.hpp"
#include "util/detached.hpp"
#include "util/json_record.hpp"
#include "util/random.hpp"

namespace quorvel::app::commands {

namespace {

namespace j = core::util::json;
namespace session = core::session;
namespace ssh = core::ssh;

using core::app::CoreSupervisor;
using nlohmann::json;

// What the connect choice reads of a saved gateway.
ssh::GatewayInput gateway_input(const session::GatewayProfile& g) {
  ssh::GatewayInput in;
  in.id = g.id;
  in.host = g.host;
  in.port = g.port;
  in.kind = g.connection_type == session::GatewayConnectionType::proxy_jump ? ssh::GatewayInput::Kind::proxy_jump
                                                                            : ssh::GatewayInput::Kind::tcp_proxy;
  in.username = g.username;
  in.auth_type = g.auth_type;
  in.key_path = g.key_path;
  in.credential_stored = g.credential_stored;
  return in;
}

constexpr const char* kSessionNotFound = "Session not found: {}";
constexpr const char* kWriteFailed = "Failed to send write command: {}";
constexpr const char* kResizeFailed = "Failed to send resize command: {}";

// The `auth` member: read with the login method's own reader.
struct AuthArg {
  std::optional<ssh::AuthMethod> method;
};

j::Status json_read(const j::Input& in, AuthArg& out) {
  auto m = ssh::AuthMethod::from_json(in.value());
  if (!m) return core::util::unexpected(std::move(m).error());
  out.method = std::move(*m);
  return {};
}

// What that reader takes: a password, or a key file with an optional passphrase.
shape::Shape json_shape(j::Tag<AuthArg>, shape::Mode) {
  namespace s = shape;
  return s::either({s::record({s::field("type", s::one_of({"password"})), s::field("password", s::string())}),
                    s::record({s::field("type", s::one_of({"key_file"})), s::field("path", s::string()),
                               s::maybe("passphrase", s::nullable(s::string()))})});
}

struct CreateSessionRequest {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  AuthArg auth;
  std::optional<std::uint32_t> cols;
  std::optional<std::uint32_t> rows;
  std::optional<std::string> gateway_id;
};

auto json_schema(j::Tag<CreateSessionRequest>) {
  using R = CreateSessionRequest;
  return j::record<R>("CreateSessionRequest", j::required("host", &R::host), j::required("port", &R::port),
                      j::required("username", &R::username), j::required("auth", &R::auth),
                      j::optional("cols", &R::cols), j::optional("rows", &R::rows),
                      j::optional("gateway_id", &R::gateway_id));
}

struct CreateSessionArgs {
  CreateSessionRequest request;
};

struct CreateLocalSessionRequest {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> shell_path;
  std::optional<std::string> working_dir;
  std::map<std::string, std::string> env_overrides;
};

auto json_schema(j::Tag<CreateLocalSessionRequest>) {
  using R = CreateLocalSessionRequest;
  return j::record<R>("CreateLocalSessionRequest", j::required("cols", &R::cols), j::required("rows", &R::rows),
                      j::optional("shell_path", &R::shell_path), j::optional("working_dir", &R::working_dir),
                      j::defaulted("env_overrides", &R::env_overrides));
}

struct CreateLocalSessionArgs {
  CreateLocalSessionRequest request;
};

struct WriteArgs {
  std::string session_id;
  std::vector<std::uint8_t> data;
};

struct ResizeArgs {
  std::string session_id;
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
};

struct SessionIdArgs {
  std::string session_id;
};

// Terminal sizes reach the PTY and the SSH window-change as 16-bit values: 0 or more
// than 65535 would be taken modulo or refused there, so they are brought into range.
std::uint32_t clamp_size(std::uint32_t n) { return std::clamp<std::uint32_t>(n, 1, 65535); }

RawJson status_payload(const std::string& session_id, std::string status) {
  return RawJson::of(json{{"session_id", session_id}, {"status", std::move(status)}});
}

// A session as list_sessions writes it (the core's SessionInfo): its status a name, or
// {"Failed": message}.
shape::Shape session_info_shape() {
  using namespace shape;
  // Or the session's own "Reconnecting ({}/{})" or "Exited (code: {})".
  Shape status = either({one_of({"Created", "Connecting", "Authenticating", "Running", "Disconnected", "Closed"}),
                         string(), record({field("Failed", string())})});
  return record({field("id", string()), field("kind", one_of({"ssh", "local"})), field("host", string()),
                 field("port", number()), field("username", string()), field("status", std::move(status))});
}

RawJson id_result(const std::string& id) { return RawJson::of(json(id)); }

// Marks the session failed and tells the page, as one step under the lock.
// A connection that failed leaves the list before its command answers, so no later
// listing brings it back as a tab; its status event still tells the pages why.
boost::asio::awaitable<void> report_failure(std::shared_ptr<EventEmitter> events, AppState state,
                                            std::string session_id, std::string error) {
  {
    auto op = state.core->lock();
    auto core = co_await std::move(op);
    (void)core->session_manager.remove_session(session_id);
  }
  events->emit_all(events::kSessionStatus, status_payload(session_id, "Failed: " + error));
}

// The bus sender for the actor and the receiver for the bridge, subscribed before the
// actor starts so the bridge sees the session's first events.
struct BusEnds {
  core::events::EventSender tx;
  core::events::SessionEvents rx;
};

boost::asio::awaitable<BusEnds> bus_ends(AppState state, std::string session_id) {
  auto op = state.core->lock();
  auto core = co_await std::move(op);
  co_return BusEnds{core->event_bus.sender(), core->event_bus.subscribe_session(session_id)};
}

// The session's record takes each status the session reports, so a listing shows the
// state its events last said (an exited shell is not listed as running); a record
// already removed stays removed.
boost::asio::awaitable<void> record_status(AppState state, core::events::CoreEvent::SessionStatus status) {
  auto op = state.core->lock();
  auto core = co_await std::move(op);
  core->session_manager.update_status(status.session_id, session::reported_status(status));
}

StatusRecorder registry_recorder(AppState state) {
  return [state](core::events::CoreEvent::SessionStatus status) { return record_status(state, std::move(status)); };
}

// Through a "proxy_jump" gateway the session's SSH connection ends on the gateway, whose
// terminal runs the inner ssh to the target: the file, transfer and forward commands of
// such a session therefore act on the gateway host, not on the target. A lost
// connection is reconnected the same way (through the same gateway, same login).
boost::asio::awaitable<CommandResult> create_session(CommandContext ctx, CreateSessionArgs args) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto& req = args.request;
  const std::string id = core::util::uuid_v4();
  ssh::ConnectRequest connect;
  connect.host = req.host;
  connect.port = req.port;
  connect.username = req.username;
  connect.auth = std::move(*req.auth.method);
  connect.cols = clamp_size(req.cols.value_or(80));
  connect.rows = clamp_size(req.rows.value_or(24));
  connect.gateway_id = req.gateway_id;

  {
    auto op = ctx.state.core->lock();
    auto core = co_await std::move(op);
    core->session_manager.add_session(session::SessionInfo{id, session::SessionKind::Ssh, req.host, req.port,
                                                           req.username,
                                                           session::SessionStatus::of(session::SessionStatus::Kind::Connecting)});
  }
  ctx.events->emit_all(events::kSessionStatus, status_payload(id, "Connecting"));

  std::optional<ssh::GatewayInput> gateway;
  std::optional<core::credential::CredentialStore> credentials;
  if (req.gateway_id) {
    auto op = ctx.state.core->lock();
    auto core = co_await std::move(op);
    if (const auto* g = core->gateway_store.get(*req.gateway_id)) gateway = gateway_input(*g);
    credentials = core->credential_store;
  }
  ssh::ConnectPlan plan;
  if (gateway && gateway->kind == ssh::GatewayInput::Kind::proxy_jump) {
    // The keychain lookup blocks.
    auto choose = [&connect, &gateway, &credentials] {
      return ssh::choose_connect_mode(connect, gateway, &*credentials);
    };
    auto op = core::util::run_blocking(std::move(choose));
    plan = co_await std::move(op);
  } else {
    plan = ssh::choose_connect_mode(connect, gateway, nullptr);
  }

  session::ReconnectConfig reconnect;
  reconnect.plan = plan;
  reconnect.max_attempts = 5;
  auto connecting = ssh::connect_with_plan(std::move(plan), reconnect.connect_options);
  auto connected = co_await std::move(connecting);
  if (!connected) {
    std::string error = connected.error().display();
    auto report = report_failure(ctx.events, ctx.state, id, error);
    co_await std::move(report);
    co_return core::util::unexpected(std::move(error));
  }
  if (connected->verdict && connected->verdict->kind == ssh::HostKeyVerifyResult::Kind::Unknown) {
    // Through a jump host the key checked here is the gateway's, so the event names it.
    const bool jump = reconnect.plan.mode == ssh::ConnectPlan::Mode::proxy_jump;
    ctx.events->emit_all(events::kSessionHostKeyNew,
                         RawJson::of(json{{"session_id", id},
                                          {"host", jump ? reconnect.plan.gateway_host : req.host},
                                          {"port", jump ? reconnect.plan.gateway_port : req.port},
                                          {"key_type", connected->verdict->key_type},
                                          {"fingerprint", connected->verdict->fingerprint}}));
  }

  auto [cmd_tx, cmd_rx] = core::util::make_channel<session::SessionCommand>(ex, session::kCommandQueueCapacity);
  auto ends_op = bus_ends(ctx.state, id);
  BusEnds ends = co_await std::move(ends_op);
  session::SessionActor actor(id, std::move(cmd_rx), std::move(ends.tx), std::move(connected->connection));
  auto closer = actor.close_signal();
  session::spawn_session_actor(ex, std::move(actor).with_reconnect(std::move(reconnect)));
  {
    auto op = ctx.state.core->lock();
    auto core = co_await std::move(op);
    core->register_session_sender(id, std::move(cmd_tx), std::move(closer));
    core->session_manager.update_status(id, session::SessionStatus::of(session::SessionStatus::Kind::Running));
  }
  spawn_session_bridge(ex, ctx.events, id, std::move(ends.rx), BridgeVariant::Ssh, registry_recorder(ctx.state));
  ctx.events->emit_all(events::kSessionStatus, status_payload(id, "Running"));
  co_return id_result(id);
}

boost::asio::awaitable<CommandResult> create_local_session(CommandContext ctx, CreateLocalSessionArgs args) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto& req = args.request;
  const std::string id = core::util::uuid_v4();
  const std::string token = CoreSupervisor::generate_session_token();
  std::uint16_t relay_port = 0;
  {
    auto op = ctx.state.core->lock();
    auto core = co_await std::move(op);
    relay_port = core->mcp_relay.port;
  }
  std::map<std::string, std::string> env{{"QUORVEL_MCP_TOKEN", token},
                                         {"QUORVEL_MCP_PORT", std::to_string(relay_port)}};
  for (auto& [k, v] : req.env_overrides) env[k] = std::move(v);
  // The PTY's reader, the actor and the bridge to the pages on the terminals' own
  // thread: every chunk of output passes between them, and on the pool each pass would
  // wake another thread.
  const auto terminal_ex = ctx.terminals ? ctx.terminals : ex;
  auto shell = CoreSupervisor::spawn_local_pty(terminal_ex, req.cols, req.rows, std::move(req.shell_path),
                                               std::move(req.working_dir), std::move(env));
  if (!shell) co_return core::util::unexpected(std::move(shell).error());
  auto [host, user] = CoreSupervisor::local_system_info();

  {
    auto op = ctx.state.core->lock();
    auto core = co_await std::move(op);
    // The table exists only while the relay runs; lock order: the core, then the table.
    if (auto table = core->mcp_relay.session_tokens) {
      auto top = table->lock();
      auto tokens = co_await std::move(top);
      tokens->insert_or_assign(token, core::mcp::relay::TokenEntry{id, core::mcp::relay::now_iso(), true});
    }
  }
  {
    auto op = ctx.state.core->lock();
    auto core = co_await std::move(op);
    core->session_manager.add_session(session::SessionInfo{id, session::SessionKind::Local, host, 0, user,
                                                           session::SessionStatus::of(session::SessionStatus::Kind::Running)});
  }
  auto [cmd_tx, cmd_rx] = core::util::make_channel<session::SessionCommand>(ex, session::kCommandQueueCapacity);
  auto ends_op = bus_ends(ctx.state, id);
  BusEnds ends = co_await std::move(ends_op);
  session::SessionActor actor(id, std::move(cmd_rx), std::move(ends.tx), session::SessionTransport(std::move(*shell)));
  auto closer = actor.close_signal();
  session::spawn_session_actor(terminal_ex, std::move(actor));
  {
    auto op = ctx.state.core->lock();
    auto core = co_await std::move(op);
    core->register_session_sender(id, std::move(cmd_tx), std::move(closer));
  }
  spawn_session_bridge(terminal_ex, ctx.events, id, std::move(ends.rx), BridgeVariant::Local,
                       registry_recorder(ctx.state));
  ctx.events->emit_all(events::kSessionStatus, status_payload(id, "Running"));
  co_return id_result(id);
}

boost::asio::awaitable<CommandResult> send_to_session(AppState state, std::string session_id,
                                                      session::SessionCommand command, const char* failure) {
  auto op = queue_session_command(std::move(state), std::move(session_id), std::move(command), kSessionNotFound,
                                  failure);
  auto queued = co_await std::move(op);
  if (!queued) co_return core::util::unexpected(std::move(queued).error());
  co_return RawJson::null();
}

boost::asio::awaitable<CommandResult> session_write(CommandContext ctx, WriteArgs args) {
  session::SessionCommand command = session::SessionCommand::Write{std::move(args.data)};
  auto op = send_to_session(ctx.state, std::move(args.session_id), std::move(command), kWriteFailed);
  co_return co_await std::move(op);
}

boost::asio::awaitable<CommandResult> session_resize(CommandContext ctx, ResizeArgs args) {
  session::SessionCommand command = session::SessionCommand::Resize{clamp_size(args.cols), clamp_size(args.rows)};
  auto op = send_to_session(ctx.state, std::move(args.session_id), std::move(command), kResizeFailed);
  co_return co_await std::move(op);
}

}  // namespace

boost::asio::awaitable<void> close_one_session(AppState state, std::string session_id) {
  std::optional<session::CommandSender> sender;
  {
    auto op = state.core->lock();
    auto core = co_await std::move(op);
    sender = core->get_session_sender(session_id);
    // Ahead of the queue: input still waiting for the session (a paste into a program
    // that reads none) is dropped, not typed first.
    if (auto closer = core->get_session_closer(session_id)) closer->stop();
  }
  if (sender) {
    // Wakes an idle actor; one that saw the signal ends and closes its queue, which
    // fails this send if it is still waiting for room.
    session::SessionCommand close = session::SessionCommand::Close{};
    auto send = sender->send(std::move(close));
    (void)co_await std::move(send);  // an actor that already ended is torn down all the same
  }
  auto op = state.core->lock();
  auto core = co_await std::move(op);
  // Their listeners and connections stop with them; the records stay, Closed.
  (void)core->port_forward_manager.close_all_for_session(session_id);
  core->remove_session_sender(session_id);
  (void)core->session_manager.remove_session(session_id);
  // Its relay tokens go too: no agent acts for a session that is gone. Under the core,
  // so a remote-access set-up in flight cannot add one after this.
  if (auto table = core->mcp_relay.session_tokens) {
    auto top = table->lock();
    auto tokens = co_await std::move(top);
    std::erase_if(*tokens, [&](const auto& entry) { return entry.second.session_id == session_id; });
  }
}

namespace {

boost::asio::awaitable<CommandResult> close_session(CommandContext ctx, SessionIdArgs args) {
  co_await close_one_session(ctx.state, std::move(args.session_id));
  co_return RawJson::null();
}

boost::asio::awaitable<CommandResult> list_sessions(CommandContext ctx, NoArgs) {
  auto op = ctx.state.core->lock();
  auto core = co_await std::move(op);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto* info : core->session_manager.list_sessions()) out.push_back(*info);
  co_return RawJson::of(out);
}

}  // namespace

boost::asio::awaitable<bool> is_local_session(AppState state, std::string session_id) {
  auto op = state.core->lock();
  auto core = co_await std::move(op);
  const auto* info = core->session_manager.get_session(session_id);
  co_return info != nullptr && info->kind == session::SessionKind::Local;
}

boost::asio::awaitable<void> close_every_session(AppState state) {
  std::vector<std::string> ids;
  {
    auto op = state.core->lock();
    auto core = co_await std::move(op);
    for (const auto& [id, sender] : core->session_senders) ids.push_back(id);
    for (const auto* info : core->session_manager.list_sessions()) ids.push_back(info->id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (auto& id : ids) co_await close_one_session(state, std::move(id));
}

bool end_sessions(boost::asio::any_io_executor ex, AppState state, core::util::IoThread& terminals,
                  std::chrono::milliseconds limit) {
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  boost::asio::co_spawn(ex, close_every_session(std::move(state)), [closed](const std::exception_ptr&) {
    closed->set_value();
  });
  const bool in_time = done.wait_for(limit) == std::future_status::ready;
  // Sessions not closed in time still hold the thread: stop it at once.
  const bool ended = terminals.finish(in_time ? limit : std::chrono::milliseconds(0));
  return in_time && ended;
}

boost::asio::awaitable<core::util::Expected<void>> queue_session_command(AppState state, std::string session_id,
                                                                         session::SessionCommand command,
                                                                         const char* not_found,
                                                                         const char* send_failed,
                                                                         BeforeSend before_send) {
  std::optional<session::CommandSender> sender;
  {
    auto op = state.core->lock();
    auto core = co_await std::move(op);
    sender = core->get_session_sender(session_id);
    if (!sender) co_return core::util::unexpected(fmt::format(fmt::runtime(not_found), session_id));
    if (before_send) before_send(*core, command);
  }
  // Waiting for room in the session's queue holds no lock: a session busy with an upload
  // holds back only its own requests.
  auto send = sender->send(std::move(command));
  auto sent = co_await std::move(send);
  if (!sent) co_return core::util::unexpected(fmt::format(fmt::runtime(send_failed), sent.error()));
  co_return core::util::Expected<void>{};
}

void register_session_commands(Registry& registry) {
  registry.add_task<CreateSessionArgs>("create_session", {arg("request", &CreateSessionArgs::request)}, &create_session,
                                       shape::string());
  registry.add_task<CreateLocalSessionArgs>("create_local_session", {arg("request", &CreateLocalSessionArgs::request)},
                                            &create_local_session, shape::string());
  registry.add_task<SessionIdArgs>("close_session", {arg("sessionId", &SessionIdArgs::session_id)}, &close_session,
                                   shape::null());
  registry.add_task<NoArgs>("list_sessions", {}, &list_sessions, shape::array(session_info_shape()));
  // Input reaches a session in the order it was sent, however many writes are in flight.
  registry.add_ordered<WriteArgs>(
      "session_write", {arg("sessionId", &WriteArgs::session_id), arg("data", &WriteArgs::data)},
      +[](const WriteArgs& a) { return a.session_id; }, &session_write, shape::null());
  registry.add_task<ResizeArgs>(
      "session_resize",
      {arg("sessionId", &ResizeArgs::session_id), arg("cols", &ResizeArgs::cols), arg("rows", &ResizeArgs::rows)},
      &session_resize, shape::null());
}

}  // namespace quorvel::app::commands
