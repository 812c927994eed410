// Local port forwards of SSH sessions: the record goes into the forward registry, the
// listening is the session actor's; the outcome reaches the page as the bridge's
// "forward:created" or "forward:error".
#include "commands/commands.hpp"
#include "commands/session_common.hpp"
#include "portforward/port_forward.hpp"
#include "util/invariant.hpp"
#include "util/json_record.hpp"
#include "util/random.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace quorvel::app::commands {

namespace {

namespace session = core::session;
namespace pf = core::portforward;
using core::util::unexpected;

constexpr const char* kLocalForward = "로컬 세션은 포트 포워딩을 지원하지 않습니다 (포트가 이미 이 컴퓨터에 있습니다)";
constexpr const char* kForwardSendFailed = "포워딩 명령 전송 실패: {}";

struct CreateForwardArgs {
  std::string session_id;
  std::uint16_t local_port = 0;
  std::string remote_host;
  std::uint16_t remote_port = 0;
  // Read by policy_of, which knows "exact", "random_ephemeral" and "random".
  std::optional<std::string> policy;
};

struct CloseForwardArgs {
  std::string forward_id;
};

struct ListForwardsArgs {
  std::optional<std::string> session_id;
};

pf::ForwardPolicy policy_of(const std::optional<std::string>& text) {
  // An empty optional compares unequal to any text, so no null check is needed. A missing policy
  // and an unknown word both end at FallbackNext; so does "Exact", because the comparison is
  // case-sensitive.
  if (text == "exact") return pf::ForwardPolicy::Exact;
  if (text == "random_ephemeral" || text == "random") return pf::ForwardPolicy::RandomEphemeral;
  return pf::ForwardPolicy::FallbackNext;
}

boost::asio::awaitable<CommandResult> create_forward(CommandContext ctx, CreateForwardArgs args) {
  auto local_op = is_local_session(ctx.state, args.session_id);
  // Refused before an id is made or a record registered, so a local session leaves no trace in the
  // forward registry.
  if (co_await std::move(local_op)) co_return unexpected(std::string(kLocalForward));
  const std::string id = core::util::uuid_v4();
  const pf::ForwardPolicy policy = policy_of(args.policy);
  std::vector<std::uint16_t> candidates = pf::resolve_port(args.local_port, policy);
  // front() and begin() + 1 below are undefined on an empty vector.
  QUORVEL_INVARIANT(!candidates.empty());  // every policy tries at least the port asked for
  const std::uint16_t local_port = candidates.front();
  pf::PortForwardInfo info =
      pf::PortForwardInfo::make(id, args.session_id, local_port, args.remote_host, args.remote_port, policy);
  // The first candidate is the port to try and the rest go along as alternatives: candidates 8080,
  // 8081, 8082 give local_port 8080 and the list 8081, 8082. A single candidate gives an empty
  // list. The closing nullptr is the stop signal, filled in by register_forward.
  session::SessionCommand command =
      session::SessionCommand::CreateForward{id, args.remote_host, local_port, args.remote_port,
                                             std::vector<std::uint16_t>(candidates.begin() + 1, candidates.end()), nullptr};
  // Registered only once the session is known; the stop signal lets close_forward end it.
  BeforeSend register_forward = [info = std::move(info)](core::app::CoreSupervisor& core,
                                                   session::SessionCommand& c) mutable {
    // std::get would throw for another kind of command, but this one was built as CreateForward
    // just above. The record is moved out of the lambda, which is why it is mutable and may run
    // only once.
    std::get<session::SessionCommand::CreateForward>(c.value).stop =
        core.port_forward_manager.register_forward(std::move(info));
  };
  auto op = queue_session_command(ctx.state, args.session_id, std::move(command), kSessionNotFoundKo,
                                  kForwardSendFailed, std::move(register_forward));
  auto queued = co_await std::move(op);
  if (!queued) co_return unexpected(std::move(queued).error());
  // The id tells the page that the command was queued, not that the port is open; the listener can
  // still fail, and the page matches the later event to this forward.
  co_return RawJson::of(nlohmann::json(id));
}

// Stops the forward's listener and its connections; the record stays, Closed.
boost::asio::awaitable<CommandResult> close_forward(CommandContext ctx, CloseForwardArgs args) {
  auto op = ctx.state.core->lock();
  auto core = co_await std::move(op);
  // No outcome is looked at here, so the page gets null whether or not the id named a forward.
  core->port_forward_manager.close(args.forward_id);
  co_return RawJson::null();
}

boost::asio::awaitable<CommandResult> list_forwards(CommandContext ctx, ListForwardsArgs args) {
  auto op = ctx.state.core->lock();
  auto core = co_await std::move(op);
  // The records are pointers into the manager, so the supervisor's lock is kept until they have
  // been written out. Releasing it earlier would let another command change them during the loop.
  auto records = args.session_id ? core->port_forward_manager.forwards_for_session(*args.session_id)
                                 : core->port_forward_manager.list_all();
  std::string out = "[";
  for (const auto* r : records) {
    // A length above 1 means that a record already follows the opening bracket, so the comma goes
    // only between records: none gives [], two give [a,b].
    if (out.size() > 1) out += ',';
    out += core::util::json::write(*r);
  }
  out += ']';
  co_return RawJson{std::move(out)};
}

}  // namespace

void register_forward_commands(Registry& registry) {
  registry.add_task<CreateForwardArgs>(
      "create_forward",
      {arg("sessionId", &CreateForwardArgs::session_id), arg("localPort", &CreateForwardArgs::local_port),
       arg("remoteHost", &CreateForwardArgs::remote_host), arg("remotePort", &CreateForwardArgs::remote_port),
       arg("policy", &CreateForwardArgs::policy)},
      &create_forward, shape::string());
  registry.add_task<CloseForwardArgs>("close_forward", {arg("forwardId", &CloseForwardArgs::forward_id)},
                                      &close_forward, shape::null());
  // Leaving sessionId out lists the forwards of all sessions.
  registry.add_task<ListForwardsArgs>("list_forwards", {arg("sessionId", &ListForwardsArgs::session_id)},
                                      &list_forwards, shape::of<std::vector<pf::PortForwardInfo>>());
}

}  // namespace quorvel::app::commands
