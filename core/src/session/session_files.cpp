// The file requests of a session (listing, read, write) and its transfers. Each runs
// in its own task beside the actor's loop (on the actor's strand), over an exec
// channel of the SSH connection; transfers report on the event bus.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "session/session_actor.hpp"
#include "ssh/remote_commands.hpp"
#include "transfer/transfer_manager.hpp"
#include "util/atomic_file.hpp"
#include "util/blocking.hpp"
#include "util/log.hpp"
#include "util/peer_limits.hpp"
#include "util/utf8.hpp"

namespace quorvel::core::session {

namespace asio = boost::asio;

namespace {

auto& files_logger() { return util::log::Logger::get("quorvel_core::session::actor"); }

ssh::SshConnection::TransferHooks hooks_for(const events::EventSender& events, const std::string& transfer_id,
                                            const std::string& session_id, transfer::CancelHandle cancel) {
  ssh::SshConnection::TransferHooks hooks;
  hooks.progress = [events, transfer_id, session_id](uint64_t done, uint64_t total) {
    const double percentage = total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total) * 100.0;
    events.send(events::CoreEvent::TransferProgress{transfer_id, session_id, done, total, percentage});
  };
  if (cancel) hooks.cancelled = [cancel] { return cancel->cancelled(); };
  return hooks;
}

// The upload's one final event: failure (also logged) or completion.
void finish_upload(const events::EventSender& events, const std::string& session_id, const std::string& transfer_id,
                   const std::string& remote_path, std::optional<std::string> error, std::string filename) {
  if (error) {
    files_logger().error(fmt::format("Upload failed: {}", *error), {{"session_id", session_id}});
    events.send(events::CoreEvent::TransferFailed{transfer_id, session_id, std::move(*error)});
    return;
  }
  events.send(events::CoreEvent::TransferCompleted{transfer_id, session_id, remote_path, std::move(filename)});
}

bool was_cancelled(const transfer::CancelHandle& cancel) { return cancel && cancel->cancelled(); }

struct UploadTarget {
  std::string path;
  ssh::SshConnection::UploadOptions options;
};

// Where an upload goes. A path under the default upload root is put under the remote
// user's home, asked of the host each time (a reconnect may reach another account), and
// the directories made there are checked to be the user's own.
asio::awaitable<util::Expected<UploadTarget>> upload_target(ssh::SshConnection& ssh, std::string remote_path) {
  if (!transfer::in_upload_root(remote_path)) co_return UploadTarget{std::move(remote_path), transfer::upload_options()};
  auto resolved = co_await ssh.resolve_path("~");
  if (!resolved) co_return util::unexpected(resolved.error().display());
  std::string home = std::move(*resolved);
  if (home.empty() || home.front() != '/' || home.find('\n') != std::string::npos) {
    co_return util::unexpected(fmt::format("원격 홈 디렉토리를 알 수 없습니다: {}", home));
  }
  while (!home.empty() && home.back() == '/') home.pop_back();
  co_return UploadTarget{transfer::under_home(remote_path, home),
                         transfer::upload_options(transfer::under_home(transfer::kUploadRoot, home))};
}

std::string error_text(const std::string& e) { return e; }
std::string error_text(const ssh::SshError& e) { return e.display(); }

// Resolves an upload's target, then `write` sends the bytes there; `remote_path` becomes
// where they went. The failure to report, if any.
template <class Write>
asio::awaitable<std::optional<std::string>> run_upload(util::Expected<ssh::SshConnection*> ssh,
                                                       std::string& remote_path,
                                                       ssh::SshConnection::TransferHooks hooks,
                                                       const transfer::CancelHandle& cancel, Write& write) {
  if (!ssh) co_return ssh.error();
  auto target = co_await upload_target(**ssh, remote_path);
  if (!target) co_return std::move(target).error();
  remote_path = std::move(target->path);
  auto r = co_await write(**ssh, std::move(target->options), std::move(hooks));
  if (r) co_return std::nullopt;
  if (was_cancelled(cancel)) co_return std::string(transfer::kTransferCancelled);
  co_return error_text(r.error());
}

}  // namespace

asio::awaitable<void> SessionActor::list_directory(std::shared_ptr<FileJob> job) {
  auto& request = std::get<SessionCommand::ListDirectory>(job->command.value);
  auto ssh = ssh_mut();
  if (!ssh) {
    (void)request.reply.send(util::unexpected(ssh.error()));
    co_return;
  }
  // Each listing command carries the path three times (quoted): well below the command
  // line the server takes, and a clear refusal instead of a dropped connection.
  if (request.path.size() > peer::kListingPathBytes) {
    (void)request.reply.send(
        util::unexpected(fmt::format("경로가 너무 깁니다 ({} 바이트, 최대 {} 바이트)", request.path.size(), peer::kListingPathBytes)));
    co_return;
  }
  auto r = co_await (*ssh)->exec_list_dir(std::move(request.path));
  if (!r) {
    (void)request.reply.send(util::unexpected(r.error().display()));
    co_return;
  }
  (void)request.reply.send(std::move(*r));
}

asio::awaitable<void> SessionActor::read_remote_file(std::shared_ptr<FileJob> job) {
  auto& request = std::get<SessionCommand::ReadRemoteFile>(job->command.value);
  auto ssh = ssh_mut();
  if (!ssh) {
    (void)request.reply.send(util::unexpected(ssh.error()));
    co_return;
  }
  auto r = co_await (*ssh)->read_file(std::move(request.path), request.max_size);
  (void)request.reply.send(std::move(r));
}

asio::awaitable<void> SessionActor::write_remote_file(std::shared_ptr<FileJob> job) {
  auto& request = std::get<SessionCommand::WriteRemoteFile>(job->command.value);
  auto ssh = ssh_mut();
  if (!ssh) {
    (void)request.reply.send(util::unexpected(ssh.error()));
    co_return;
  }
  auto r = co_await (*ssh)->write_file(std::move(request.path), std::move(request.content));
  (void)request.reply.send(std::move(r));
}

asio::awaitable<void> SessionActor::upload_data(std::shared_ptr<FileJob> job) {
  auto& request = std::get<SessionCommand::UploadData>(job->command.value);
  auto hooks = hooks_for(event_tx_, request.transfer_id, session_id_, request.cancel);
  auto write = [&request](ssh::SshConnection& c, ssh::SshConnection::UploadOptions options,
                          ssh::SshConnection::TransferHooks h) {
    return c.upload_data(std::move(request.data), request.remote_path, std::move(options), std::move(h));
  };
  auto error = co_await run_upload(ssh_mut(), request.remote_path, std::move(hooks), request.cancel, write);
  finish_upload(event_tx_, session_id_, request.transfer_id, request.remote_path, std::move(error),
                util::lossy_utf8(ssh::last_component(request.remote_path)));
}

asio::awaitable<void> SessionActor::upload_file(std::shared_ptr<FileJob> job) {
  auto& request = std::get<SessionCommand::UploadFile>(job->command.value);
  auto hooks = hooks_for(event_tx_, request.transfer_id, session_id_, request.cancel);
  auto write = [&request](ssh::SshConnection& c, ssh::SshConnection::UploadOptions options,
                          ssh::SshConnection::TransferHooks h) {
    return c.upload_file(request.local_path, request.remote_path, std::move(options), std::move(h));
  };
  auto error = co_await run_upload(ssh_mut(), request.remote_path, std::move(hooks), request.cancel, write);
  finish_upload(event_tx_, session_id_, request.transfer_id, request.remote_path, std::move(error),
                util::lossy_utf8(std::filesystem::path(request.local_path).filename().string()));
}

asio::awaitable<void> SessionActor::download_file(std::shared_ptr<FileJob> job) {
  auto& request = std::get<SessionCommand::DownloadFile>(job->command.value);
  auto ssh = ssh_mut();
  std::optional<std::string> error;
  // The bytes go to a temporary file beside the target as they arrive; it is renamed
  // over the target once all arrived and are on disk. The directory must exist.
  std::shared_ptr<util::StreamedFile> file;
  bool local_failed = false;
  if (!ssh) {
    error = ssh.error();
  } else {
    file = std::make_shared<util::StreamedFile>(request.local_path);
    auto hooks = hooks_for(event_tx_, request.transfer_id, session_id_, request.cancel);
    hooks.sink = [file, &local_failed](std::string& piece) {
      if (!file->append(piece)) local_failed = true;
      return !local_failed;
    };
    auto r = co_await (*ssh)->download_data(request.remote_path, std::move(hooks));
    // A local write failure is the commit's to report.
    if (!r && !local_failed) {
      error = was_cancelled(request.cancel) ? std::string(transfer::kTransferCancelled) : r.error().display();
    }
  }
  if (!error) {
    auto commit = [file] { return file->commit(); };
    util::Expected<void> saved = util::unexpected(std::string("background task failed"));
    try {
      saved = co_await util::run_blocking(std::move(commit));
    } catch (const std::exception&) {
    }
    if (!saved) error = fmt::format("로컬 파일 저장 실패: {}", saved.error());
  }
  if (error) {
    // Dropping the file waits for its writer and removes the temporary file: not here.
    if (file) {
      auto drop = [file = std::move(file)]() mutable { file.reset(); };
      try {
        co_await util::run_blocking(std::move(drop));
      } catch (const std::exception&) {
      }
    }
    files_logger().error(fmt::format("Download failed: {}", *error), {{"session_id", session_id_}});
    event_tx_.send(events::CoreEvent::DownloadFailed{request.transfer_id, session_id_, std::move(*error)});
    co_return;
  }
  std::string filename = util::lossy_utf8(ssh::last_component(request.remote_path));
  event_tx_.send(
      events::CoreEvent::DownloadCompleted{request.transfer_id, session_id_, request.local_path, std::move(filename)});
}

}  // namespace quorvel::core::session
