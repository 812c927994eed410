/*
 * Carries connections made on the remote host back to local ports and prepares the remote files
 * that a program there needs. serve_forwarded_channels looks up each accepted channel in the
 * shared ReverseForwards table and hands a match to its own detached proxy_ssh_channel_to_tcp. The
 * file side is separate: text builders supply names and contents, and the write and remove
 * functions go through run_remote, which turns a failed command into an error text. The env file
 * has to be in place before source_line is typed.
 */
#include "session/remote_access.hpp"
#include "ssh/remote_exec.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "portforward/forward_proxy.hpp"
#include "util/detached.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace quorvel::core::session {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

auto& remote_access_logger() { return util::log::Logger::get("quorvel_core::session::remote_access"); }

// The script reads QUORVEL_MCP_PORT when it runs, so it serves any shell that sourced
// an env file; the token header comes from the file of that port, if there is one. It
// posts to 127.0.0.1, where the forward always listens (on [::1] only where the host
// has it).
constexpr const char* kBridgeScript =
    "#!/bin/bash\n"
    "port=\"${QUORVEL_MCP_PORT:-9800}\"\n"
    "auth=()\n"
    "[ -f \"$HOME/.quorvel/mcp-token-$port\" ] && auth=(-H @\"$HOME/.quorvel/mcp-token-$port\")\n"
    "while IFS= read -r line; do\n"
    "  [ -z \"$line\" ] && continue\n"
    "  printf '%s' \"$line\" | curl -s -X POST \"http://127.0.0.1:$port/mcp\" -H \"Content-Type: application/json\" "
    "\"${auth[@]}\" --data-binary @-\n"
    "  echo\n"
    "done\n";

}  // namespace

void ReverseForwards::set(uint32_t remote_port, uint16_t local_port, bool on_ipv6) {
  std::lock_guard lock(m_);
  // A second set() for a port replaces its entry; channels already joined keep the local port they
  // were started with.
  ports_[remote_port] = Entry{local_port, on_ipv6};
}

bool ReverseForwards::remove(uint32_t remote_port) {
  std::lock_guard lock(m_);
  auto it = ports_.find(remote_port);
  if (it == ports_.end()) return false;
  // Copied out first, because erase invalidates the iterator.
  const bool on_ipv6 = it->second.on_ipv6;
  ports_.erase(it);
  return on_ipv6;
}

std::optional<uint16_t> ReverseForwards::lookup(uint32_t remote_port) const {
  std::lock_guard lock(m_);
  auto it = ports_.find(remote_port);
  if (it == ports_.end()) return std::nullopt;
  return it->second.local_port;
}

bool ReverseForwards::empty() const {
  std::lock_guard lock(m_);
  return ports_.empty();
}

asio::awaitable<void> serve_forwarded_channels(ssh::ForwardedChannels channels,
                                               std::shared_ptr<ReverseForwards> table) {
  auto& log = remote_access_logger();
  for (;;) {
    auto next = co_await channels.accept();
    if (!next) co_return;  // the connection is gone
    const uint32_t remote_port = next->port;
    // Looked up anew for each channel, so set() and remove() take effect from the next one without
    // restarting this task.
    auto local = table->lookup(remote_port);
    if (!local) {
      log.warn("매핑되지 않은 리버스 포워딩 포트, 채널 무시", {{"remote_port", remote_port}});
      continue;  // dropping the channel closes it
    }
    log.info("리버스 포워딩 채널 수락, 로컬 프록시 시작", {{"remote_port", remote_port}, {"local_port", *local}});
    // Fetched in its own statement: within the call below, the move of the channel could be
    // evaluated before executor() is read.
    auto on_connection = next->channel.executor();  // no thread hop per chunk
    util::spawn_detached(on_connection, proxy_ssh_channel_to_tcp(std::move(next->channel), *local), "reverse forward proxy");
  }
}

asio::awaitable<void> proxy_ssh_channel_to_tcp(ssh::SshChannel channel, uint16_t local_port) {
  auto& log = remote_access_logger();
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), local_port);
  // as_tuple returns the failure as a value instead of throwing, so a local port with no listener
  // ends in the log line below.
  auto [ec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    log.error(fmt::format("리버스 포워딩 로컬 연결 실패: {}", ec.message()), {{"local_port", local_port}});
    co_return;  // dropping the channel closes it
  }
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  auto r = co_await portforward::join_tcp_and_channel(std::move(sock), std::move(channel), nullptr);
  if (r.error) {
    log.debug(fmt::format("리버스 포워딩 프록시 종료: {}", *r.error));
  } else {
    log.debug("리버스 포워딩 프록시 정상 종료", {{"ssh_to_tcp", r.ssh_to_tcp}, {"tcp_to_ssh", r.tcp_to_ssh}});
  }
}

std::string env_file_name(uint32_t remote_port) { return fmt::format("mcp-env-{}", remote_port); }
// Must match the path in kBridgeScript: for port 9800 both give mcp-token-9800.
std::string token_file_name(uint32_t remote_port) { return fmt::format("mcp-token-{}", remote_port); }

std::string bridge_script() { return kBridgeScript; }

std::string env_file(uint32_t remote_port, const std::optional<std::string>& token) {
  std::string out = fmt::format("export QUORVEL_MCP_PORT={}\n", remote_port);
  if (token) out += fmt::format("export QUORVEL_MCP_TOKEN={}\n", *token);
  return out;
}

std::string token_header_file(const std::string& token) { return fmt::format("X-Quorvel-Token: {}\n", token); }

// The carriage return acts as the Enter key in the terminal, so the shell runs the line at once.
std::string source_line(uint32_t remote_port) { return fmt::format(" . ~/.quorvel/{}\r", env_file_name(remote_port)); }

namespace {

asio::awaitable<util::Expected<void>> run_remote(ssh::SshConnection* connection, std::string command,
                                                 std::string input) {
  ssh::detail::ExecRun run;
  // The parameter lives in this coroutine's frame and so outlasts the awaited run_exec, even if
  // run.input only refers to it.
  run.input = input;
  run.time_limit = connection->command_limit();
  run.output_limit = connection->command_output_limit();
  auto r = co_await ssh::detail::run_exec(connection, std::move(command), std::move(run));
  if (!r) co_return util::unexpected(r.error().display());
  if (r->timed_out || r->over_limit) {
    co_return util::unexpected(
        ssh::detail::stopped_error(*r, connection->command_limit(), connection->command_output_limit()).display());
  }
  // Checked before the exit status, since cat can exit 0 after input that was cut short.
  if (r->write_error) co_return util::unexpected(r->write_error->display());
  const auto& exit = r->exit;
  if (exit.exit_signal) co_return util::unexpected(fmt::format("원격 명령이 신호로 종료됨: {}", *exit.exit_signal));
  // A missing exit status counts as 1, so a command that never reported its end is an error, not a
  // success.
  if (exit.exit_status.value_or(1) != 0) {
    co_return util::unexpected(fmt::format("원격 명령 실패 (종료 코드 {})", exit.exit_status.value_or(1)));
  }
  co_return util::Expected<void>{};
}

}  // namespace

// Names are ours (fixed text and a port number), never outside input. The temporary
// file is this write's own (a fresh UUID): sessions of one account write the same
// bridge script, and a shared temporary name let one move the other's away mid-write.
asio::awaitable<util::Expected<void>> write_remote_private_file(ssh::SshConnection* connection, std::string name,
                                                                std::string content, std::string mode) {
  const std::string tmp = fmt::format(".{}.{}.tmp", name, util::uuid_v4());
  // The umask makes the temporary file private from its creation, before any content arrives.
  // chmod comes before mv, so the final name never shows the new content under another mode, and
  // && keeps an earlier file in place when a step fails. The tilde stays outside the quotes, or
  // the shell would not expand it.
  std::string command = fmt::format(
      "umask 077 && mkdir -p ~/.quorvel && chmod 700 ~/.quorvel && cat > ~/.quorvel/'{0}' && "
      "chmod {1} ~/.quorvel/'{0}' && mv -f ~/.quorvel/'{0}' ~/.quorvel/'{2}'",
      tmp, mode, name);
  co_return co_await run_remote(connection, std::move(command), std::move(content));
}

asio::awaitable<util::Expected<void>> remove_remote_file(ssh::SshConnection* connection, std::string name) {
  // With -f a missing file still exits 0, so removing twice succeeds.
  std::string command = fmt::format("rm -f ~/.quorvel/'{}'", name);
  co_return co_await run_remote(connection, std::move(command), std::string());
}

}  // namespace quorvel::core::session
