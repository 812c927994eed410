// Relay access for the remote host of an SSH session: the relay is started when needed,
// a session token is issued for the session, and the session's actor opens the reverse
// forward and prepares the remote shell; teardown has the actor cancel that forward.
//
// The token goes to the relay's table and to the actor, nowhere else: no answer, event or
// log line holds it. It is issued only once the session is known to be an SSH session,
// under the supervisor's lock that close_session also takes to revoke a session's
// tokens, and a set-up that fails afterwards takes it out of the table again. The
// session's sender is copied under that lock and used after it is released, so a full
// queue never holds up other commands.
#include "commands/commands.hpp"
#include "commands/session_common.hpp"

#include "mcp/relay/relay.hpp"
#include "util/oneshot.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace quorvel::app::commands {

namespace {

using core::session::CommandSender;
using core::session::SessionCommand;
using core::util::unexpected;

constexpr const char* kLocalRefused = "로컬 세션은 원격 접근을 지원하지 않습니다: {}";
constexpr const char* kRelayStartFailed = "릴레이 시작 실패: {}";
constexpr const char* kSetupSendFailed = "리버스 포워딩 명령 전송 실패: {}";
constexpr const char* kSetupNoReply = "리버스 포워딩 응답 수신 실패";
constexpr const char* kTeardownSendFailed = "리버스 포워딩 해제 명령 전송 실패: {}";
constexpr std::uint16_t kDefaultRemotePort = 9800;

struct SetupArgs {
  std::string session_id;
  std::optional<std::uint16_t> relay_port;
};
struct TeardownArgs {
  std::string session_id;
  std::optional<std::uint16_t> remote_port;
};

// The sender of an SSH session, or the refusal for an unknown or local one. Called
// holding the supervisor.
core::util::Expected<CommandSender> ssh_session_sender(const core::app::CoreSupervisor& core, const std::string& id) {
  auto sender = core.get_session_sender(id);
  if (!sender) return unexpected(fmt::format(kSessionNotFoundKo, id));
  const auto* info = core.session_manager.get_session(id);
  if (info && info->kind == core::session::SessionKind::Local) return unexpected(fmt::format(kLocalRefused, id));
  return std::move(*sender);
}

boost::asio::awaitable<void> forget_token(std::shared_ptr<core::mcp::relay::TokenTable> table, std::string token) {
  auto op = table->lock();
  auto tokens = co_await std::move(op);
  tokens->erase(token);
}

// The bound remote port, or the command's failure text.
boost::asio::awaitable<core::util::Expected<std::uint32_t>> request_forward(CommandSender sender,
                                                                            std::uint16_t remote_port,
                                                                            std::uint16_t relay_port,
                                                                            std::string token) {
  auto [reply, answer] = core::util::make_oneshot<core::util::Expected<std::uint32_t>>();
  SessionCommand command = SessionCommand::SetupRemoteAccess{remote_port, relay_port, std::move(token),
                                                             std::move(reply)};
  auto send = sender.send(std::move(command));
  auto sent = co_await std::move(send);
  if (!sent) co_return unexpected(fmt::format(kSetupSendFailed, sent.error()));
  auto wait = answer.wait();
  auto got = co_await std::move(wait);
  if (!got) co_return unexpected(std::string(kSetupNoReply));
  co_return std::move(*got);
}

boost::asio::awaitable<CommandResult> mcp_setup_remote_access(CommandContext ctx, SetupArgs args) {
  auto op = ctx.state.core->lock();
  auto core = co_await std::move(op);
  if (!core->mcp_relay.shutdown_tx) {
    // Started alone: unlike the relay switch, no MCP server is started here.
    auto start = core->mcp_relay.start(core->mcp_registry, core->event_bus.sender(), core->policy_engine,
                                       core->agent_bridge, core->audit_logger);
    auto started = co_await std::move(start);
    if (!started) co_return unexpected(fmt::format(kRelayStartFailed, started.error().display()));
  }
  const std::uint16_t relay_port = core->mcp_relay.port;
  auto sender = ssh_session_sender(*core, args.session_id);
  if (!sender) co_return unexpected(std::move(sender).error());

  std::string token = core::app::CoreSupervisor::generate_session_token();
  // The table exists while the relay runs; lock order: the core, then the table.
  std::shared_ptr<core::mcp::relay::TokenTable> table = core->mcp_relay.session_tokens;
  if (table) {
    auto top = table->lock();
    auto tokens = co_await std::move(top);
    tokens->insert_or_assign(token,
                             core::mcp::relay::TokenEntry{args.session_id, core::mcp::relay::now_iso(), false});
  }
  core.unlock();

  auto forward = request_forward(std::move(*sender), args.relay_port.value_or(0), relay_port, token);
  auto bound = co_await std::move(forward);
  if (!bound) {
    if (table) {
      auto forget = forget_token(table, std::move(token));
      co_await std::move(forget);
    }
    co_return unexpected(std::move(bound).error());
  }
  nlohmann::json result{{"relay_port", relay_port},
                        {"remote_port", *bound},
                        {"session_id", args.session_id},
                        {"status", "active"}};
  co_return RawJson::of(result);
}

// Answers once the actor has the request; the actor cancels the forward on its own.
boost::asio::awaitable<CommandResult> mcp_teardown_remote_access(CommandContext ctx, TeardownArgs args) {
  auto op = ctx.state.core->lock();
  auto core = co_await std::move(op);
  auto sender = ssh_session_sender(*core, args.session_id);
  core.unlock();
  if (!sender) co_return unexpected(std::move(sender).error());
  SessionCommand command = SessionCommand::TeardownRemoteAccess{args.remote_port.value_or(kDefaultRemotePort)};
  auto send = sender->send(std::move(command));
  auto sent = co_await std::move(send);
  if (!sent) co_return unexpected(fmt::format(kTeardownSendFailed, sent.error()));
  co_return RawJson::null();
}

}  // namespace

void register_remote_access_commands(Registry& registry) {
  registry.add_task<SetupArgs>(
      "mcp_setup_remote_access", {arg("sessionId", &SetupArgs::session_id), arg("relayPort", &SetupArgs::relay_port)},
      &mcp_setup_remote_access,
      shape::record({shape::field("relay_port", shape::number()), shape::field("remote_port", shape::number()),
                     shape::field("session_id", shape::string()), shape::field("status", shape::one_of({"active"}))}));
  registry.add_task<TeardownArgs>(
      "mcp_teardown_remote_access",
      {arg("sessionId", &TeardownArgs::session_id), arg("remotePort", &TeardownArgs::remote_port)},
      &mcp_teardown_remote_access, shape::null());
}

}  // namespace quorvel::app::commands
