// Uploads and downloads of SshConnection: `cat` over an exec channel, the file's bytes
// on the channel itself.
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "ssh/connection.hpp"
#include "ssh/remote_commands.hpp"
#include "ssh/remote_exec.hpp"
#include "transfer/transfer_manager.hpp"
#include "util/blocking.hpp"
#include "util/large_buffer.hpp"
#include "util/utf8.hpp"

namespace quorvel::core::ssh {

namespace asio = boost::asio;

namespace {

using VoidResult = util::Expected<void, SshError>;

// Under the shared upload root every directory must be the user's own (others could
// otherwise swap it for a symlink and catch the file).
bool under_upload_root(std::string_view dir) {
  const std::string_view root = transfer::kUploadRoot;
  return dir.substr(0, root.size()) == root && (dir.size() == root.size() || dir[root.size()] == '/');
}

// The whole local file, or the read error's text. Refuses what is no regular file (a
// FIFO or a device would block or never end).
util::Expected<std::vector<uint8_t>> read_local_file(const std::string& path) {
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
  // One buffer of the size fstat gave, read into in place; a file that grew meanwhile
  // is read on through a small buffer, so the large one is never copied to grow.
  std::vector<uint8_t> data;
  util::reserve_large(data, static_cast<std::size_t>(st.st_size));
  data.resize(static_cast<std::size_t>(st.st_size));
  std::size_t used = 0;
  std::array<uint8_t, 16384> more;
  for (;;) {
    const bool in_place = used < data.size();
    uint8_t* dest = in_place ? data.data() + used : more.data();
    const std::size_t room = in_place ? data.size() - used : more.size();
    const ssize_t n = ::read(fd, dest, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return util::unexpected(std::string(std::strerror(err)));
    }
    if (n == 0) break;
    if (!in_place) data.insert(data.end(), more.begin(), more.begin() + n);
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(used);
  return data;
}

}  // namespace

asio::awaitable<util::Expected<void, SshError>> SshConnection::upload_data(std::vector<uint8_t> data,
                                                                           std::string remote_path,
                                                                           TransferHooks hooks) {
  const std::string parent(parent_path(remote_path));
  if (!parent.empty()) {
    if (under_upload_root(parent)) {
      std::string command = private_mkdir_command(transfer::kUploadRoot, parent);
      auto made = co_await exec_command(std::move(command));
      if (!made) {
        auto e = std::move(made).error();
        if (e.kind() == SshError::Kind::CommandFailed && e.exit_code() == kNotPrivateDirExit) {
          e = SshError::command_failed(kNotPrivateDirExit,
                                       fmt::format("업로드 디렉토리가 사용자 전용이 아닙니다: {}", parent));
        }
        co_return util::unexpected(std::move(e));
      }
    } else {
      auto made = co_await exec_ensure_dir(parent);
      if (!made) co_return util::unexpected(std::move(made).error());
    }
  }

  detail::ExecRun run;
  run.input = std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
  run.input_chunk = transfer::kUploadChunkSize;
  run.on_input = hooks.progress;
  run.cancelled = hooks.cancelled;
  std::string command = write_command(remote_path, true);
  auto r = co_await detail::run_exec(this, std::move(command), std::move(run));
  if (!r) co_return util::unexpected(std::move(r).error());
  if (r->cancelled) co_return util::unexpected(SshError::data_transfer());
  if (detail::exit_failure(r->exit, {})) co_return util::unexpected(SshError::channel_closed());
  if (r->write_error) co_return util::unexpected(std::move(*r->write_error));
  co_return VoidResult{};
}

asio::awaitable<util::Expected<void>> SshConnection::upload_file(std::string local_path, std::string remote_path,
                                                                 TransferHooks hooks) {
  auto read = [local_path] { return read_local_file(local_path); };
  util::Expected<std::vector<uint8_t>> contents = util::unexpected(std::string("background task failed"));
  try {
    contents = co_await util::run_blocking(std::move(read));
  } catch (const std::exception&) {
  }
  if (!contents) co_return util::unexpected(fmt::format("로컬 파일 읽기 실패: {}", contents.error()));
  auto r = co_await upload_data(std::move(*contents), std::move(remote_path), std::move(hooks));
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
  run.expected_output = total;
  run.sink = std::move(hooks.sink);
  if (hooks.progress) {
    run.on_output = [progress = hooks.progress, total](uint64_t received) { progress(received, total); };
  }
  std::string command = cat_command(remote_path);
  auto r = co_await detail::run_exec(this, std::move(command), std::move(run));
  if (!r) co_return util::unexpected(std::move(r).error());
  if (r->cancelled || r->sink_failed) co_return util::unexpected(SshError::data_transfer());
  if (auto failed = detail::exit_failure(
          r->exit, fmt::format("파일을 찾을 수 없습니다: {}", util::lossy_utf8(remote_path)))) {
    co_return util::unexpected(std::move(*failed));
  }
  co_return std::move(r->output);
}

}  // namespace quorvel::core::ssh
