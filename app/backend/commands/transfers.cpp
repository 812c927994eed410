// Moving files between this machine and an SSH session's host: uploads of a local file
// or of bytes the page holds, downloads, and cancelling. Each command records the
// transfer, hands it to the session's actor and answers its id at once; progress and the
// outcome reach the page as the bridge's transfer and download events.
#include "commands/commands.hpp"
#include "commands/session_common.hpp"
#include "transfer/transfer_manager.hpp"
#include "util/blocking.hpp"
#include "util/random.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>

namespace quorvel::app::commands {

namespace {

namespace session = core::session;
namespace transfer = core::transfer;
using core::util::Expected;
using core::util::unexpected;

constexpr const char* kLocalUpload = "로컬 세션은 파일 업로드를 지원하지 않습니다 (로컬 파일시스템을 직접 사용하세요)";
constexpr const char* kLocalDownload = "로컬 세션은 파일 다운로드를 지원하지 않습니다 (로컬 파일시스템을 직접 사용하세요)";
// Filled by fmt::format directly, while the two send-failure texts go through fmt::runtime in
// queue_session_command. Each has a single {} because exactly one argument is supplied.
constexpr const char* kFileNotFound = "파일을 찾을 수 없습니다: {}";
constexpr const char* kBackgroundFailed = "background task failed";
constexpr const char* kUploadSendFailed = "업로드 명령 전송 실패: {}";
constexpr const char* kDownloadSendFailed = "다운로드 명령 전송 실패: {}";
constexpr const char* kParentRef = "잘못된 다운로드 경로입니다: 상위 디렉토리 참조(..)는 허용되지 않습니다";
constexpr const char* kNotAbsolute = "다운로드 경로는 절대 경로여야 합니다: {}";
// The slash belongs to the prefix: a bare "__DOWNLOADS__" does not match, stays as it is and is
// then refused by download_file as not absolute.
constexpr std::string_view kDownloadsPrefix = "__DOWNLOADS__/";

struct UploadFileArgs {
  std::string session_id;
  std::string local_path;
  std::string filename;
};

// The bytes arrive with the request, so there is no local path. An absent or empty remote_dir_path
// leaves the choice of target to PathPolicy.
struct UploadDataArgs {
  std::string session_id;
  std::vector<std::uint8_t> data;
  std::string filename;
  std::optional<std::string> remote_dir_path;
};

struct DownloadArgs {
  std::string session_id;
  std::string remote_path;
  std::string local_path;
};

// The id is the one an upload or download command answered; all of them register their cancel
// handle with the same transfer manager.
struct CancelArgs {
  std::string transfer_id;
};

RawJson transfer_id_result(const std::string& id) { return RawJson::of(nlohmann::json(id)); }

// The target of an upload into a named directory: the name's last component with every
// ".." taken out, after the directory without its trailing slashes.
std::string remote_path_in(std::string dir, const std::string& filename) {
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  // Both separators count, so a Windows path from the page is cut too: "C:\tmp\a..b.txt" becomes
  // "a..b.txt" and then "ab.txt". With the directory "/srv/in//" the result is "/srv/in/ab.txt";
  // the directory "/" shrinks to empty and gives "/ab.txt".
  std::string name = filename;
  if (auto cut = name.find_last_of("/\\"); cut != std::string::npos) name.erase(0, cut + 1);
  for (auto dots = name.find(".."); dots != std::string::npos; dots = name.find("..")) name.erase(dots, 2);
  return dir + "/" + name;
}

// "__DOWNLOADS__/<name>" names a file in ~/Downloads (home from USERPROFILE, else HOME).
std::string download_target(std::string local_path) {
  // Without the prefix the path is the page's own choice and passes through unchanged;
  // download_file checks both kinds afterwards.
  if (!local_path.starts_with(kDownloadsPrefix)) return local_path;
  // A view into local_path, so that string must stay untouched until the return. Repeated prefixes
  // are all stripped: "__DOWNLOADS__/__DOWNLOADS__/a.txt" leaves "a.txt".
  std::string_view rest = local_path;
  while (rest.starts_with(kDownloadsPrefix)) rest.remove_prefix(kDownloadsPrefix.size());
  std::filesystem::path base;
  if (const char* p = std::getenv("USERPROFILE")) {
    base = std::filesystem::path(p) / "Downloads";
  } else if (const char* h = std::getenv("HOME")) {
    base = std::filesystem::path(h) / "Downloads";
  } else {
    base = "C:\\Users\\Public\\Downloads";
  }
  // A fresh account has no Downloads folder yet; only the folder itself is made, and a
  // failure here shows up as the download's own write error.
  std::error_code ignored;
  std::filesystem::create_directory(base, ignored);
  return core::util::lossy_utf8((base / std::string(rest)).string());
}

// The local file's size, following symbolic links.
Expected<std::uint64_t> file_size(const std::string& path) {
  struct stat st {};
  // errno is read at once, before another call can overwrite it; the system's text for it ends up
  // inside kFileNotFound.
  if (::stat(path.c_str(), &st) != 0) return unexpected(std::error_code(errno, std::system_category()).message());
  return static_cast<std::uint64_t>(st.st_size);
}

// Records the upload once its session is known; the cancel handle travels with the
// command, so cancel_transfer reaches the actor.
template <class Upload>
BeforeSend register_upload(transfer::TransferInfo info) {
  // Runs in queue_session_command under the core's lock, after the sender is found and before the
  // send, so an unknown session leaves no record. Upload must be the alternative the command
  // really holds, otherwise std::get throws.
  return [info = std::move(info)](core::app::CoreSupervisor& core, session::SessionCommand& c) {
    std::get<Upload>(c.value).cancel = core.transfer_manager.register_transfer(info);
  };
}

// The common end of uploads and downloads. It waits until the actor's queue has taken the command,
// not until the transfer is done, so an answered id means only that the transfer is queued. The id
// must be the same one the command carries, since the page uses it to cancel.
boost::asio::awaitable<CommandResult> queue_transfer(AppState state, std::string session_id,
                                                     session::SessionCommand command, const char* send_failed,
                                                     BeforeSend before_send, std::string id) {
  auto op = queue_session_command(std::move(state), std::move(session_id), std::move(command), kSessionNotFoundKo,
                                  send_failed, std::move(before_send));
  auto queued = co_await std::move(op);
  if (!queued) co_return unexpected(std::move(queued).error());
  co_return transfer_id_result(id);
}

boost::asio::awaitable<CommandResult> upload_file(CommandContext ctx, UploadFileArgs args) {
  // This takes and releases the core's lock by itself, and queue_session_command takes it again
  // later, so no lock may be held across these calls. An unknown id counts as not local here and
  // fails only at the queueing step.
  auto local_op = is_local_session(ctx.state, args.session_id);
  if (co_await std::move(local_op)) co_return unexpected(std::string(kLocalUpload));
  const std::string id = core::util::uuid_v4();
  const std::string remote = transfer::PathPolicy::remote_file_path(args.session_id, args.filename);
  // The outer optional exists because the value is set inside the try; both paths fill it, so it
  // can be dereferenced below. The inner Expected holds the size or the error text.
  std::optional<Expected<std::uint64_t>> size;
  try {
    // stat can block on a slow disk or network mount, so it runs off the coroutine's executor,
    // with its own copy of the path.
    auto stat_op = core::util::run_blocking([path = args.local_path] { return file_size(path); });
    size.emplace(co_await std::move(stat_op));
  } catch (const std::exception&) {
    size.emplace(unexpected(std::string(kBackgroundFailed)));
  }
  // Checked before anything is recorded or queued, so a missing file leaves no transfer behind. A
  // failed background task is reported through this same text.
  if (!*size) co_return unexpected(fmt::format(kFileNotFound, size->error()));
  transfer::TransferInfo info{id, args.session_id, args.filename, args.local_path, remote, {}, **size, 0};
  // The cancel handle stays null until register_upload fills it, just before the send.
  session::SessionCommand command = session::SessionCommand::UploadFile{id, args.local_path, remote, nullptr};
  auto op = queue_transfer(ctx.state, args.session_id, std::move(command), kUploadSendFailed,
                           register_upload<session::SessionCommand::UploadFile>(std::move(info)), id);
  co_return co_await std::move(op);
}

boost::asio::awaitable<CommandResult> upload_data(CommandContext ctx, UploadDataArgs args) {
  auto local_op = is_local_session(ctx.state, args.session_id);
  if (co_await std::move(local_op)) co_return unexpected(std::string(kLocalUpload));
  const std::string id = core::util::uuid_v4();
  const std::string remote = args.remote_dir_path && !args.remote_dir_path->empty()
                                 ? remote_path_in(*args.remote_dir_path, args.filename)
                                 : transfer::PathPolicy::remote_file_path(args.session_id, args.filename);
  // The size has to be read here, because the next statement moves the bytes into the command.
  transfer::TransferInfo info{id, args.session_id, args.filename, std::nullopt, remote, {}, args.data.size(), 0};
  session::SessionCommand command = session::SessionCommand::UploadData{id, std::move(args.data), remote, nullptr};
  auto op = queue_transfer(ctx.state, args.session_id, std::move(command), kUploadSendFailed,
                           register_upload<session::SessionCommand::UploadData>(std::move(info)), id);
  co_return co_await std::move(op);
}

boost::asio::awaitable<CommandResult> download_file(CommandContext ctx, DownloadArgs args) {
  auto local_op = is_local_session(ctx.state, args.session_id);
  if (co_await std::move(local_op)) co_return unexpected(std::string(kLocalDownload));
  // The prefix is expanded first so that both checks below see the final path.
  const std::string local = download_target(std::move(args.local_path));
  // This matches the two dots anywhere, not just as a whole component, so a name such as
  // "a..b.txt" is refused as well.
  if (local.find("..") != std::string::npos) co_return unexpected(std::string(kParentRef));
  // A relative path would depend on the program's working directory. What counts as absolute
  // follows the platform: "C:\x" does on Windows but not on POSIX systems.
  if (!std::filesystem::path(local).is_absolute()) co_return unexpected(fmt::format(kNotAbsolute, local));
  const std::string id = core::util::uuid_v4();
  session::SessionCommand command = session::SessionCommand::DownloadFile{id, args.remote_path, local, nullptr};
  // A download has no record, only a cancel handle under its id.
  BeforeSend cancel_handle = [id](core::app::CoreSupervisor& core, session::SessionCommand& c) {
    std::get<session::SessionCommand::DownloadFile>(c.value).cancel = core.transfer_manager.cancel_handle(id);
  };
  auto op = queue_transfer(ctx.state, args.session_id, std::move(command), kDownloadSendFailed,
                           std::move(cancel_handle), id);
  co_return co_await std::move(op);
}

// The transfer stops between chunks and reports itself failed.
boost::asio::awaitable<CommandResult> cancel_transfer(CommandContext ctx, CancelArgs args) {
  auto op = ctx.state.core->lock();
  auto core = co_await std::move(op);
  // This only asks for the stop and does not wait for it; the page learns the outcome from the
  // transfer's own event.
  core->transfer_manager.cancel(args.transfer_id);
  co_return RawJson::null();
}

}  // namespace

// The quoted names are the argument names the page sends and must match its calls. Uploads and
// downloads answer the id as a string, cancelling answers null.
void register_transfer_commands(Registry& registry) {
  registry.add_task<UploadFileArgs>(
      "upload_file",
      {arg("sessionId", &UploadFileArgs::session_id), arg("localPath", &UploadFileArgs::local_path),
       arg("filename", &UploadFileArgs::filename)},
      &upload_file, shape::string());
  registry.add_task<UploadDataArgs>(
      "upload_data",
      {arg("sessionId", &UploadDataArgs::session_id), arg("data", &UploadDataArgs::data),
       arg("filename", &UploadDataArgs::filename), arg("remoteDirPath", &UploadDataArgs::remote_dir_path)},
      &upload_data, shape::string());
  registry.add_task<DownloadArgs>(
      "download_file",
      {arg("sessionId", &DownloadArgs::session_id), arg("remotePath", &DownloadArgs::remote_path),
       arg("localPath", &DownloadArgs::local_path)},
      &download_file, shape::string());
  registry.add_task<CancelArgs>("cancel_transfer", {arg("transferId", &CancelArgs::transfer_id)}, &cancel_transfer,
                                shape::null());
}

}  // namespace quorvel::app::commands
