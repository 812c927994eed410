/*
 * Feeds SSH shell output into a bounded queue from a detached pump, and forwards each
 * SessionTransport call to whichever transport the variant holds. The pump and SshTransport meet
 * in Shared: the pump stores the exit report there before its sender goes away and the queue ends.
 * That is why output_ended() is to be asked after the queue has ended; asked earlier, an SSH
 * transport answers Closed.
 */
#include "session/session_transport.hpp"

#include "util/detached.hpp"

#include <mutex>
#include <optional>

namespace quorvel::core::session {

namespace asio = boost::asio;

// Owned jointly by the transport and its pump, so the channel stays alive while the pump is
// suspended in a read, even if the transport is destroyed. The mutex covers exit, not shell.
struct SshTransport::Shared {
  ssh::SshChannel shell;
  std::mutex m;
  std::optional<ssh::ExitInfo> exit;  // set once the channel closed after its end of file
};

namespace {

// Protocol and OverLimit errors keep their own text; any other kind is wrapped as a protocol error
// before it is displayed.
std::string protocol_text(const ssh::SshError& e) {
  if (e.kind() == ssh::SshError::Kind::Protocol || e.kind() == ssh::SshError::Kind::OverLimit) return e.display();
  return ssh::SshError::protocol(e.display()).display();
}

// Reads the shell channel into the queue until it ends; the channel's exit report is
// left in `shared` before the queue closes.
asio::awaitable<void> pump_ssh(std::shared_ptr<SshTransport::Shared> shared, util::Sender<OutputChunk> tx) {
  // One read buffer; each chunk holds just what a read gave.
  OutputChunk buffer(kSshChunkSize);
  for (;;) {
    auto n = co_await shared->shell.read_some(asio::buffer(buffer));
    if (!n) break;  // the connection failed: the stream simply ends
    // Zero bytes means end of file, not an idle channel. The exit report may come between the end
    // of file and the close, so the pump waits for the close before reading it.
    if (*n == 0) {
      ssh::ExitInfo info = co_await shared->shell.wait_closed();
      // Taken after the co_await, so the mutex is not held across a suspension.
      std::lock_guard lk(shared->m);
      shared->exit = std::move(info);
      break;
    }
    OutputChunk chunk(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    auto sent = co_await tx.send(std::move(chunk));
    // A failed send stops the pump without storing an exit report.
    if (!sent) break;
  }
}

}  // namespace

SshTransport::SshTransport(ssh::SshConnection connection)
    : connection_(std::move(connection)), shared_(std::make_shared<Shared>()) {
  // The channel is moved out of the connection before the pump starts; from here on it is reached
  // through shared_, not through connection_.shell().
  shared_->shell = std::move(connection_.shell());
  auto ex = connection_.get_executor();
  // With 64 chunks of at most 32 * 1024 bytes, up to 2 MiB of output can sit here unread.
  auto [tx, rx] = util::make_channel<OutputChunk>(ex, kSshQueueChunks);
  output_ = std::move(rx);
  util::spawn_detached(ex, pump_ssh(shared_, std::move(tx)), "SSH output pump");
}

SshTransport::~SshTransport() = default;

asio::awaitable<util::Expected<void>> SshTransport::write(std::vector<std::uint8_t> data) {
  // data is a by-value parameter, so it lives in the coroutine frame and the buffer stays valid
  // across every wait.
  auto r = co_await shared_->shell.write_all(asio::buffer(data));
  if (!r) co_return util::unexpected(protocol_text(r.error()));
  co_return util::Expected<void>{};
}

asio::awaitable<util::Expected<void>> SshTransport::resize(uint32_t cols, uint32_t rows) {
  auto r = co_await shared_->shell.change_pty_size(cols, rows);
  if (!r) co_return util::unexpected(protocol_text(r.error()));
  co_return util::Expected<void>{};
}

TransportOutput SshTransport::output_ended() const {
  std::lock_guard lk(shared_->m);
  if (shared_->exit) {
    // An exit status wins over a signal if both are set. The cast keeps the low 32 bits as signed,
    // so 4294967295 is reported as -1.
    if (shared_->exit->exit_status) return {TransportOutput::Exited{static_cast<int32_t>(*shared_->exit->exit_status)}};
    if (shared_->exit->exit_signal) return {TransportOutput::Exited{-1}};
  }
  // Reached when the pump ended without a report, or when the report has neither a status nor a
  // signal.
  return {TransportOutput::Closed{}};
}

asio::awaitable<void> SshTransport::close() { co_await connection_.close(); }

ssh::SshConnection* SessionTransport::ssh_connection() {
  if (auto* s = std::get_if<SshTransport>(&v_)) return &s->connection();
  // A plugged transport gives nullptr too, just like a local PTY.
  return nullptr;
}

asio::awaitable<util::Expected<void>> SessionTransport::write(std::vector<std::uint8_t> data) {
  if (auto* s = std::get_if<SshTransport>(&v_)) co_return co_await s->write(std::move(data));
  if (auto* p = std::get_if<std::unique_ptr<PluggedTransport>>(&v_)) co_return co_await (*p)->write(std::move(data));
  co_return co_await std::get<LocalPtyTransport>(v_).write(std::move(data));
}

asio::awaitable<util::Expected<void>> SessionTransport::resize(uint32_t cols, uint32_t rows) {
  if (auto* s = std::get_if<SshTransport>(&v_)) co_return co_await s->resize(cols, rows);
  if (auto* p = std::get_if<std::unique_ptr<PluggedTransport>>(&v_)) co_return co_await (*p)->resize(cols, rows);
  co_return std::get<LocalPtyTransport>(v_).resize(cols, rows);
}

asio::awaitable<void> SessionTransport::close() {
  if (auto* s = std::get_if<SshTransport>(&v_)) {
    co_await s->close();
  } else if (auto* p = std::get_if<std::unique_ptr<PluggedTransport>>(&v_)) {
    co_await (*p)->close();
  } else {
    co_await std::get<LocalPtyTransport>(v_).close();
  }
}

util::Receiver<OutputChunk>& SessionTransport::output() {
  if (auto* s = std::get_if<SshTransport>(&v_)) return s->output();
  if (auto* p = std::get_if<std::unique_ptr<PluggedTransport>>(&v_)) return (*p)->output();
  return std::get<LocalPtyTransport>(v_).output();
}

asio::awaitable<TransportOutput> SessionTransport::output_ended() {
  if (auto* s = std::get_if<SshTransport>(&v_)) co_return s->output_ended();
  if (auto* p = std::get_if<std::unique_ptr<PluggedTransport>>(&v_)) co_return co_await (*p)->output_ended();
  // For a local shell the reason is its exit status, which has to be awaited; a failed query
  // becomes Error with the query's text, not an exit code.
  auto code = co_await std::get<LocalPtyTransport>(v_).exit_status();
  if (!code) co_return TransportOutput{TransportOutput::Error{std::move(code).error()}};
  co_return TransportOutput{TransportOutput::Exited{*code}};
}

asio::awaitable<util::Expected<SessionTransport>> connect_ssh_transport(ssh::ConnectPlan plan,
                                                                       ssh::ConnectOptions options) {
  auto connecting = ssh::connect_with_plan(std::move(plan), std::move(options));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return util::unexpected(connected.error().display());
  co_return SessionTransport::ssh(std::move(connected->connection));
}

}  // namespace quorvel::core::session
