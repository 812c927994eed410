// The file explorer's and viewer's commands: list a directory, read and write a whole
// file. A local session's files are this machine's (read on the blocking pool); an SSH
// session's actor does the remote work and answers on a one-shot reply.
#include "commands/commands.hpp"
#include "commands/local_files.hpp"
#include "commands/session_bridge.hpp"
#include "commands/session_common.hpp"
#include "util/blocking.hpp"
#include "util/oneshot.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::app::commands {

namespace {

namespace session = core::session;
using core::util::Expected;
using core::util::unexpected;

// 10 MiB, that is 10,485,760 bytes. It applies only when the page sends no maxSize; a value that
// is sent, even 0 or a larger one, is passed on unchanged.
constexpr std::uint64_t kDefaultMaxSize = 10 * 1024 * 1024;
// Fills the {} of a road's local_failed text, so a worker that throws while listing gives "디렉토리 읽기
// 실패: background task failed".
constexpr const char* kBackgroundFailed = "background task failed";

struct ListArgs {
  std::string session_id;
  std::string path;
};

struct ReadArgs {
  std::string session_id;
  std::string remote_path;
  std::optional<std::uint64_t> max_size;
};

struct WriteArgs {
  std::string session_id;
  std::string remote_path;
  std::vector<std::uint8_t> content;
};

// Texts of one command's SSH road: sending, and a reply that never came.
struct RoadTexts {
  // A format text with one {} for the reason, as is local_failed. reply_lost has no placeholder,
  // because a lost reply brings no reason with it, and is returned as it stands.
  const char* send_failed;
  const char* reply_lost;
  const char* local_failed;  // the local road's text for a failed blocking worker
};
// The three texts are matched to the fields by position and share one type, so a swapped pair
// would still compile and show the user the wrong message.
constexpr RoadTexts kList{"디렉토리 조회 명령 전송 실패: {}", "디렉토리 조회 응답 수신 실패", "디렉토리 읽기 실패: {}"};
constexpr RoadTexts kRead{"파일 읽기 명령 전송 실패: {}", "파일 읽기 응답 수신 실패", "파일 읽기 실패: {}"};
constexpr RoadTexts kWrite{"파일 쓰기 명령 전송 실패: {}", "파일 쓰기 응답 수신 실패", "파일 쓰기 실패: {}"};

// The shape entry_json writes.
shape::Shape remote_entry_shape() {
  using namespace shape;
  // Keep the names and types in step with entry_json, which builds the object by hand; nothing at
  // compile time ties the two together. symlink_target is nullable rather than optional because
  // its key is written for ordinary files too.
  return record({field("name", string()), field("is_dir", boolean()), field("is_symlink", boolean()),
                 field("size", number()), field("permissions", string()), field("owner", string()),
                 field("group", string()), field("modified", string()), field("symlink_target", nullable(string()))});
}

nlohmann::ordered_json entry_json(const session::RemoteEntry& e) {
  nlohmann::ordered_json j;
  j["name"] = e.name;
  j["is_dir"] = e.is_dir;
  j["is_symlink"] = e.is_symlink;
  j["size"] = e.size;
  j["permissions"] = e.permissions;
  j["owner"] = e.owner;
  j["group"] = e.group;
  j["modified"] = e.modified;
  // Both branches are wrapped in ordered_json because the conditional operator needs one common
  // type, and a string and nullptr have none that would do here.
  j["symlink_target"] = e.symlink_target ? nlohmann::ordered_json(*e.symlink_target) : nlohmann::ordered_json(nullptr);
  return j;
}

RawJson listing_json(const std::string& resolved_path, const std::vector<session::RemoteEntry>& entries) {
  nlohmann::ordered_json j;
  j["resolved_path"] = resolved_path;
  // Set to an array before the loop so that an empty directory gives "entries":[]; without this
  // line the key would hold null and break the declared shape.
  j["entries"] = nlohmann::ordered_json::array();
  for (const auto& e : entries) j["entries"].push_back(entry_json(e));
  return RawJson::of(j);
}

// {"data":[...],"size":N,"mime_type":"...","is_text":b}, the bytes written directly.
RawJson content_json(const session::FileContent& c) {
  std::string out;
  // A byte takes at most three digits and a comma, hence four characters each: 1,000 bytes reserve
  // 4,000 plus the type's length and 64 for the keys and the size. This only saves regrowing the
  // string; a low estimate would do no harm.
  out.reserve(4 * c.data.size() + c.mime_type.size() + 64);
  out += R"({"data":)";
  append_byte_array(out, c.data);
  out += R"(,"size":)";
  out += std::to_string(c.size);
  out += R"(,"mime_type":)";
  // Goes through the JSON library for its quotes and escapes. The replace handler turns invalid
  // UTF-8 into the replacement character, where the default handler would throw.
  out += nlohmann::json(c.mime_type).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += R"(,"is_text":)";
  out += c.is_text ? "true" : "false";
  out += '}';
  return RawJson{std::move(out)};
}

// The SSH road: queue the request, then wait for the actor's answer with no lock held.
template <class T>
boost::asio::awaitable<Expected<T>> ask_actor(AppState state, std::string session_id, session::SessionCommand command,
                                              core::util::OneshotReceiver<Expected<T>> reply, RoadTexts texts) {
  // The command already owns the sending half of the one-shot, and this coroutine keeps the
  // receiving half. The session id and the state are moved away here, so nothing below may use
  // them.
  auto op = queue_session_command(std::move(state), std::move(session_id), std::move(command), kSessionNotFoundKo,
                                  texts.send_failed);
  auto queued = co_await std::move(op);
  // A command that could not be queued will bring no answer, so its error is returned before the
  // wait begins.
  if (!queued) co_return unexpected(std::move(queued).error());
  auto wait = reply.wait();
  auto answer = co_await std::move(wait);
  // There are two layers of failure. An empty answer means the one-shot ended without a value and
  // gets the road's own text; an answer that holds an error is the actor's, and the last line
  // passes it on unchanged.
  if (!answer) co_return unexpected(std::string(texts.reply_lost));
  co_return std::move(*answer);
}

// Runs a local file step on the blocking pool; a worker that throws gives the command's
// failure text with "background task failed".
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(F fn, const char* failure) {
  using R = std::invoke_result_t<F&>;
  // Optional so that either the try or the catch can fill it, without asking that R have a default
  // constructor. R must be an Expected with a string error, since the catch builds it from
  // unexpected.
  std::optional<R> result;
  try {
    auto op = core::util::run_blocking(std::move(fn));
    result.emplace(co_await std::move(op));
  } catch (const std::exception&) {
    // fmt::runtime is needed because the text arrives as a parameter and cannot be checked at
    // compile time. The exception's own message is dropped; errors that fn returns normally do not
    // pass through here and keep their text.
    result.emplace(unexpected(fmt::format(fmt::runtime(failure), kBackgroundFailed)));
  }
  co_return std::move(*result);
}

boost::asio::awaitable<CommandResult> list_directory(CommandContext ctx, ListArgs args) {
  auto local_op = is_local_session(ctx.state, args.session_id);
  if (co_await std::move(local_op)) {
    // The lambda holds its own copy of the path, so the pool's thread never reads this coroutine's
    // frame.
    auto op = on_blocking_pool([path = args.path] { return list_local_directory(path); }, kList.local_failed);
    auto listed = co_await std::move(op);
    if (!listed) co_return unexpected(std::move(listed).error());
    co_return listing_json(listed->resolved_path, listed->entries);
  }
  // The pair is the resolved path first, then the entries, the same two parts the local listing
  // has as named members.
  auto [tx, rx] = core::util::make_oneshot<Expected<std::pair<std::string, std::vector<session::RemoteEntry>>>>();
  // The sending half moves into the command and travels with it to the actor; rx is what ask_actor
  // waits on.
  session::SessionCommand command = session::SessionCommand::ListDirectory{args.path, std::move(tx)};
  auto op = ask_actor<std::pair<std::string, std::vector<session::RemoteEntry>>>(ctx.state, args.session_id,
                                                                                std::move(command), std::move(rx), kList);
  auto answer = co_await std::move(op);
  if (!answer) co_return unexpected(std::move(answer).error());
  co_return listing_json(answer->first, answer->second);
}

boost::asio::awaitable<CommandResult> read_remote_file(CommandContext ctx, ReadArgs args) {
  // Settled before the roads part, so a local and a remote read are given the same limit.
  const std::uint64_t max = args.max_size.value_or(kDefaultMaxSize);
  auto local_op = is_local_session(ctx.state, args.session_id);
  if (co_await std::move(local_op)) {
    auto op = on_blocking_pool([path = args.remote_path, max] { return read_local_file(path, max); },
                               kRead.local_failed);
    auto read = co_await std::move(op);
    if (!read) co_return unexpected(std::move(read).error());
    co_return content_json(*read);
  }
  auto [tx, rx] = core::util::make_oneshot<Expected<session::FileContent>>();
  // The limit comes before the path here, the other way round from read_local_file(path, max).
  session::SessionCommand command = session::SessionCommand::ReadRemoteFile{max, args.remote_path, std::move(tx)};
  auto op = ask_actor<session::FileContent>(ctx.state, args.session_id, std::move(command), std::move(rx), kRead);
  auto answer = co_await std::move(op);
  if (!answer) co_return unexpected(std::move(answer).error());
  co_return content_json(*answer);
}

boost::asio::awaitable<CommandResult> write_remote_file(CommandContext ctx, WriteArgs args) {
  auto local_op = is_local_session(ctx.state, args.session_id);
  if (co_await std::move(local_op)) {
    // Moving the content avoids copying a whole file. It leaves args.content empty, which is
    // harmless because this branch returns on success and failure alike, and the SSH road below is
    // reached only with the content still in place.
    auto op = on_blocking_pool(
        [path = args.remote_path, content = std::move(args.content)] { return write_local_file(path, content); },
        kWrite.local_failed);
    auto written = co_await std::move(op);
    if (!written) co_return unexpected(std::move(written).error());
    co_return RawJson::null();
  }
  // Expected<void> carries just success or an error, and success is answered to the page as null.
  auto [tx, rx] = core::util::make_oneshot<Expected<void>>();
  session::SessionCommand command =
      session::SessionCommand::WriteRemoteFile{args.remote_path, std::move(args.content), std::move(tx)};
  auto op = ask_actor<void>(ctx.state, args.session_id, std::move(command), std::move(rx), kWrite);
  auto answer = co_await std::move(op);
  if (!answer) co_return unexpected(std::move(answer).error());
  co_return RawJson::null();
}

}  // namespace

void register_file_commands(Registry& registry) {
  // The page sends camelCase argument names, while the result keys are snake_case as the JSON
  // builders above write them.
  registry.add_task<ListArgs>("list_directory", {arg("sessionId", &ListArgs::session_id), arg("path", &ListArgs::path)},
                              &list_directory,
                              shape::record({shape::field("resolved_path", shape::string()),
                                             shape::field("entries", shape::array(remote_entry_shape()))}));
  // maxSize is bound to an optional member; read_remote_file puts in the default when it is empty.
  registry.add_task<ReadArgs>(
      "read_remote_file",
      {arg("sessionId", &ReadArgs::session_id), arg("remotePath", &ReadArgs::remote_path),
       arg("maxSize", &ReadArgs::max_size)},
      &read_remote_file,
      shape::record({shape::field("data", shape::bytes()), shape::field("size", shape::number()),
                     shape::field("mime_type", shape::string()), shape::field("is_text", shape::boolean())}));
  registry.add_task<WriteArgs>("write_remote_file",
                               {arg("sessionId", &WriteArgs::session_id), arg("remotePath", &WriteArgs::remote_path),
                                arg("content", &WriteArgs::content)},
                               &write_remote_file, shape::null());
}

}  // namespace quorvel::app::commands
