// Uploads and downloads of SshConnection: `cat` over an exec channel, the file's bytes
// on the channel itself.
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string_view>

#include "ssh/connection.hpp"
#include "ssh/remote_commands.hpp"
#include "ssh/remote_exec.hpp"
#include "util/blocking.hpp"
#include "util/utf8.hpp"

namespace quorvel::core::ssh {

namespace asio = boost::asio;

namespace {

using VoidResult = util::Expected<void, SshError>;

// Under a shared upload root every directory must be the user's own (others could
// otherwise swap it for a symlink and catch the file).
bool under_root(std::string_view dir, std::string_view root) {
  if (root.empty()) return false;
  return dir.substr(0, root.size()) == root && (dir.size() == root.size() || dir[root.size()] == '/');
}

struct LocalFile {
  int fd = -1;
  uint64_t size = 0;
};

// The local file opened for reading, or the error's text. Refuses what is no regular
// file (a FIFO or a device would block or never end).
util::Expected<LocalFile> open_local_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return util::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return util::unexpected(std::string(std::strerror(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return util::unexpected(std::string("일반 파일이 아닙니다"));
  }
  return LocalFile{fd, static_cast<uint64_t>(st.st_size)};
}

// A local file's bytes piece by piece: each piece is read on the blocking pool while the
// one before it is sent, into one of two buffers that are reused. Holding the whole file
// instead would fault in fresh memory of its size, which costs more than the transfer.
class FilePieces {
 public:
  static constexpr std::size_t kPiece = std::size_t{1} << 20;

  explicit FilePieces(int fd) : shared_(std::make_shared<Shared>(fd)) {}

  // The next piece (empty at the end) or the read error's text.
  static asio::awaitable<util::Expected<std::string_view>> next(std::shared_ptr<FilePieces> self) {
    if (!self->pending_.valid()) self->start(self->slot_);
    auto ready = std::move(self->pending_);
    auto wait = [ready = std::move(ready)]() mutable { return ready.get(); };
    util::Expected<std::size_t> got = co_await util::run_blocking(std::move(wait));
    if (!got) {
      self->error_ = got.error();
      co_return util::unexpected(std::move(got).error());
    }
    if (*got == 0) co_return std::string_view();
    const std::string& filled = self->shared_->buffers[self->slot_];
    self->slot_ ^= 1;
    self->start(self->slot_);
    co_return std::string_view(filled.data(), *got);
  }

  // The read error that ended the upload, if one did.
  const std::optional<std::string>& error() const { return error_; }

 private:
  // The descriptor and the buffers outlive a read still running when the upload ends.
  struct Shared {
    explicit Shared(int f) : fd(f) {}
    ~Shared() { ::close(fd); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    int fd;
    std::array<std::string, 2> buffers;
  };

  class Read final : public util::BlockingPool::Job {
   public:
    Read(std::shared_ptr<Shared> shared, int slot) : shared_(std::move(shared)), slot_(slot) {}
    std::future<util::Expected<std::size_t>> result() { return done_.get_future(); }
    void run() override { done_.set_value(fill()); }

   private:
    // Up to a full piece: fewer bytes only at the end of the file.
    util::Expected<std::size_t> fill() {
      std::string& buffer = shared_->buffers[slot_];
      try {
        if (buffer.size() < kPiece) buffer.resize(kPiece);
      } catch (const std::exception&) {
        return util::unexpected(std::string(std::strerror(ENOMEM)));
      }
      std::size_t used = 0;
      while (used < kPiece) {
        const ssize_t n = ::read(shared_->fd, buffer.data() + used, kPiece - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return util::unexpected(std::string(std::strerror(errno)));
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
      }
      return used;
    }

    std::shared_ptr<Shared> shared_;
    int slot_;
    std::promise<util::Expected<std::size_t>> done_;
  };

  void start(int slot) {
    auto read = std::make_unique<Read>(shared_, slot);
    pending_ = read->result();
    util::BlockingPool::instance().submit(std::move(read));
  }

  std::shared_ptr<Shared> shared_;
  std::future<util::Expected<std::size_t>> pending_;
  int slot_ = 0;
  std::optional<std::string> error_;
};

// Makes the target's directory where needed, then `run` writes the file through `cat`.
asio::awaitable<VoidResult> upload_run(SshConnection* connection, std::string remote_path, detail::ExecRun run,
                                       SshConnection::UploadOptions options, SshConnection::TransferHooks hooks) {
  const std::string parent(parent_path(remote_path));
  if (!parent.empty()) {
    if (under_root(parent, options.private_root)) {
      std::string command = private_mkdir_command(options.private_root, parent);
      auto made = co_await connection->exec_command(std::move(command));
      if (!made) {
        auto e = std::move(made).error();
        if (e.kind() == SshError::Kind::CommandFailed && e.exit_code() == kNotPrivateDirExit) {
          e = SshError::command_failed(kNotPrivateDirExit,
                                       fmt::format("업로드 디렉토리가 사용자 전용이 아닙니다: {}", parent));
        }
        co_return util::unexpected(std::move(e));
      }
    } else {
      auto made = co_await connection->exec_ensure_dir(parent);
      if (!made) co_return util::unexpected(std::move(made).error());
    }
  }

  if (options.chunk_size > 0) run.input_chunk = options.chunk_size;
  run.on_input = hooks.progress;
  run.cancelled = hooks.cancelled;
  run.time_limit = connection->command_limit();
  run.limit_is_idle = true;
  std::string command = write_command(remote_path, true);
  auto r = co_await detail::run_exec(connection, std::move(command), std::move(run));
  if (!r) co_return util::unexpected(std::move(r).error());
  if (r->cancelled) co_return util::unexpected(SshError::data_transfer());
  if (r->timed_out) co_return util::unexpected(detail::stopped_error(*r, connection->command_limit(), 0));
  if (detail::exit_failure(r->exit, {})) co_return util::unexpected(SshError::channel_closed());
  if (r->input_error) co_return util::unexpected(SshError::data_transfer());
  if (r->write_error) co_return util::unexpected(std::move(*r->write_error));
  co_return VoidResult{};
}

}  // namespace

asio::awaitable<util::Expected<void, SshError>> SshConnection::upload_data(std::vector<uint8_t> data,
                                                                           std::string remote_path,
                                                                           UploadOptions options,
                                                                           TransferHooks hooks) {
  detail::ExecRun run;
  run.input = std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
  auto upload = upload_run(this, std::move(remote_path), std::move(run), std::move(options), std::move(hooks));
  co_return co_await std::move(upload);
}

asio::awaitable<util::Expected<void>> SshConnection::upload_file(std::string local_path, std::string remote_path,
                                                                 UploadOptions options, TransferHooks hooks) {
  auto open = [local_path] { return open_local_file(local_path); };
  util::Expected<LocalFile> file = util::unexpected(std::string("background task failed"));
  try {
    file = co_await util::run_blocking(std::move(open));
  } catch (const std::exception&) {
  }
  if (!file) co_return util::unexpected(fmt::format("로컬 파일 읽기 실패: {}", file.error()));
  auto pieces = std::make_shared<FilePieces>(file->fd);
  detail::ExecRun run;
  run.input_source = [pieces] { return FilePieces::next(pieces); };
  run.input_size = file->size;
  auto upload = upload_run(this, std::move(remote_path), std::move(run), std::move(options), std::move(hooks));
  auto r = co_await std::move(upload);
  if (pieces->error()) co_return util::unexpected(fmt::format("로컬 파일 읽기 실패: {}", *pieces->error()));
  if (!r) co_return util::unexpected(r.error().display());
  co_return util::Expected<void>{};
}

asio::awaitable<util::Expected<std::string, SshError>> SshConnection::download_data(std::string remote_path,
                                                                                             TransferHooks hooks) {
  std::string size_command = download_size_command(remote_path);
  auto size_text = co_await exec_command(std::move(size_command));
  if (!size_text) co_return util::unexpected(detail::size_query_error(std::move(size_text).error(), remote_path));
  const uint64_t total = parse_size(*size_text);

  detail::ExecRun run;
  run.cancelled = hooks.cancelled;
  run.time_limit = command_limit();
  run.limit_is_idle = true;
  run.expected_output = total;
  run.sink = std::move(hooks.sink);
  if (hooks.progress) {
    run.on_output = [progress = hooks.progress, total](uint64_t received) { progress(received, total); };
  }
  std::string command = cat_command(remote_path);
  auto r = co_await detail::run_exec(this, std::move(command), std::move(run));
  if (!r) co_return util::unexpected(std::move(r).error());
  if (r->cancelled || r->sink_failed) co_return util::unexpected(SshError::data_transfer());
  if (r->timed_out) co_return util::unexpected(detail::stopped_error(*r, command_limit(), 0));
  if (auto failed = detail::exit_failure(
          r->exit, fmt::format("파일을 찾을 수 없습니다: {}", util::lossy_utf8(remote_path)))) {
    co_return util::unexpected(std::move(*failed));
  }
  co_return std::move(r->output);
}

}  // namespace quorvel::core::ssh
