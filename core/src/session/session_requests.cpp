// The session requests served over the SSH connection (transfers, file operations,
// port forwards, remote relay access). Until their implementations land, an SSH
// session answers each with kNotServedYet: on its reply, or as the failure event of
// the transfer or forward it names. A local session refuses them with
// kSshOnlyRequest the same way. Neither ends the session.
#include <fmt/format.h>

#include "session/session_actor.hpp"
#include "util/log.hpp"

namespace quorvel::core::session {

namespace asio = boost::asio;

namespace {

auto& logger() { return util::log::Logger::get("quorvel_core::session::actor"); }

constexpr std::string_view kNotServedYet = "이 세션 요청은 아직 지원되지 않습니다";

}  // namespace

// The refusal text for a request this session cannot serve.
static std::string refusal(SessionActor& actor, const char* request) {
  auto ssh = actor.ssh_mut();
  std::string text = ssh ? std::string(kNotServedYet) : ssh.error();
  logger().warn(fmt::format("세션 요청 거부: {}", text), {{"session_id", actor.session_id()}, {"request", request}});
  return text;
}

asio::awaitable<void> SessionActor::create_forward(SessionCommand::CreateForward request) {
  auto text = refusal(*this, "create_forward");
  event_tx_.send(app::CoreEvent::ForwardError{request.forward_id, session_id_, std::move(text)});
  co_return;
}

asio::awaitable<void> SessionActor::setup_remote_access(SessionCommand::SetupRemoteAccess request) {
  (void)request.reply.send(util::unexpected(refusal(*this, "setup_remote_access")));
  co_return;
}

asio::awaitable<void> SessionActor::teardown_remote_access(SessionCommand::TeardownRemoteAccess request) {
  (void)request;
  (void)refusal(*this, "teardown_remote_access");
  co_return;
}

asio::awaitable<void> SessionActor::accept_forwarded(portforward::ForwardedConnection connection) {
  // Dropping the connection closes it; the forward goes on serving later ones.
  (void)refusal(*this, "forwarded_connection");
  (void)connection;
  co_return;
}

}  // namespace quorvel::core::session
