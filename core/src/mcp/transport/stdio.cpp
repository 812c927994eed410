#include "mcp/transport/stdio.hpp"

#include "mcp/transport/stdio_line.hpp"
#include "util/detached.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"
#include "util/peer_limits.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <tuple>
#include <unordered_map>
#include <variant>

namespace quorvel::core::mcp::transport {

namespace asio = boost::asio;
using boost::system::error_code;
using nlohmann::json;
namespace uj = util::json;
using util::unexpected;

namespace {

constexpr const char* kStdioTarget = "quorvel_core::mcp::transport::stdio";
constexpr const char* kStderrTarget = "mcp_server_stderr";
constexpr size_t kQueueCapacity = 64;
constexpr size_t kReadBuffer = 8192;
constexpr size_t kReadChunk = 64u * 1024;
constexpr size_t kMaxStderrLine = 64u * 1024;

util::log::Logger& stdio_logger() { return util::log::Logger::get(kStdioTarget); }

// An answer as read (the text path hands over the message's own text).
using Answer = std::variant<types::JsonRpcResponse, std::string>;
using Reply = asio::experimental::concurrent_channel<void(error_code, Answer)>;

// A waiting request: its reply slot, and whether it takes the answer as text.
struct Waiter {
  std::shared_ptr<Reply> reply;
  bool text = false;
};

// The reply slot of a request is registered in the pending map before its line is
// queued (see send_request), so ending the loop fails every request it has accepted,
// also those still in the queue.
struct RequestItem {
  std::string text;
};
struct NotificationItem {
  std::string text;
};
// Wakes the I/O loop to write the queued answers to the server's own requests.
struct WakeItem {};
using Item = std::variant<RequestItem, NotificationItem, WakeItem>;
using Queue = asio::experimental::concurrent_channel<void(error_code, Item)>;

struct IdHash {
  size_t operator()(const types::JsonRpcId& id) const { return std::hash<types::JsonRpcId>()(id); }
};

}  // namespace

struct ServerNotification {
  std::string method;
  std::optional<json> params;
};
using NotificationQueue = asio::experimental::concurrent_channel<void(error_code, ServerNotification)>;

namespace {

using Reaped = asio::experimental::concurrent_channel<void(error_code)>;

// Who waits for the child: nobody yet, the reaper of an ended transport, or shutdown.
enum class ChildWaiter : int { None, Reaper, Shutdown };

void start_reaper(const std::shared_ptr<StdioTransport::State>& st);

}  // namespace

struct StdioTransport::State {
  State(asio::any_io_executor ex, StdioOptions o)
      : executor(ex), strand(asio::make_strand(ex)), requests(ex, kQueueCapacity), notifications(ex, kQueueCapacity),
        reaped(ex, 1), options(o) {}

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  Queue requests;
  NotificationQueue notifications;
  Reaped reaped;  // closed once the reaper has finished with the child
  StdioOptions options;
  // Not owned: dropping the transport still kills the child.
  std::weak_ptr<util::ChildProcess> child;
  std::atomic<ChildWaiter> waiter{ChildWaiter::None};

  // Strand only.
  std::unordered_map<types::JsonRpcId, Waiter, IdHash> pending;
  std::size_t text_waiters = 0;  // entries of `pending` that take text
  std::deque<std::string> answers;
  std::size_t answer_bytes = 0;
  std::optional<asio::posix::stream_descriptor> stdin_pipe;
  std::function<void()> on_end;
  bool ended = false;

  // Ends the loop once: every waiting caller gets ConnectionClosed, later sends fail,
  // and the server's stdin is closed (its signal to exit). Unless shutdown is under way,
  // the owner hears of it and the child is reaped.
  void finish(const std::shared_ptr<State>& self) {
    if (ended) return;
    ended = true;
    stdio_logger().debug("stdio I/O 루프 종료");
    for (auto& [id, w] : pending) w.reply->close();
    pending.clear();
    text_waiters = 0;
    answers.clear();
    answer_bytes = 0;
    requests.close();
    notifications.close();
    if (stdin_pipe) {
      error_code ignored;
      stdin_pipe->close(ignored);
    }
    auto none = ChildWaiter::None;
    if (waiter.compare_exchange_strong(none, ChildWaiter::Reaper)) {
      start_reaper(self);
      if (auto hook = std::move(on_end)) hook();
    }
    on_end = nullptr;
  }
};

namespace stdio_text {
std::string line_too_long(std::size_t limit) {
  return "MCP 서버 출력의 한 줄이 한도(" + std::to_string(limit) + "바이트)를 넘었습니다";
}
}  // namespace stdio_text

std::string StdioTransportError::display() const {
  switch (kind) {
    case Kind::Spawn: return "프로세스 시작 실패: " + text;
    case Kind::Serialize: return "직렬화 실패: " + text;
    case Kind::ConnectionClosed: return "연결이 닫혔습니다";
    case Kind::Timeout: return "응답 대기 타임아웃";
  }
  return {};
}

namespace {

using StatePtr = std::shared_ptr<StdioTransport::State>;

error_code injected_fault(const StdioOptions& o, StdioPipe pipe) { return o.pipe_fault ? o.pipe_fault(pipe) : error_code{}; }

asio::awaitable<bool> write_line(StatePtr st, std::string text) {
  text.push_back('\n');
  error_code ec = injected_fault(st->options, StdioPipe::Stdin);
  size_t n = 0;
  if (!ec) {
    std::tie(ec, n) =
        co_await asio::async_write(*st->stdin_pipe, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  }
  if (ec || n != text.size()) {
    if (!st->ended) {
      std::string err = ec ? ec.message() : std::string("write accepted no bytes");
      stdio_logger().error("MCP 서버 stdin 쓰기 실패", {{"error", err}});
      st->finish(st);
    }
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> flush_answers(StatePtr st) {
  while (!st->ended && !st->answers.empty()) {
    std::string a = std::move(st->answers.front());
    st->answers.pop_front();
    st->answer_bytes -= a.size();
    bool ok = co_await write_line(st, std::move(a));
    if (!ok) co_return false;
  }
  co_return true;
}

// Runs on the strand.
asio::awaitable<void> io_loop(StatePtr st) {
  for (;;) {
    bool flushed = co_await flush_answers(st);
    if (!flushed) co_return;
    auto [ec, item] = co_await st->requests.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!st->ended) {
        stdio_logger().debug("요청 채널 닫힘, I/O 루프 종료");
        st->finish(st);
      }
      co_return;
    }
    if (st->ended) co_return;
    if (auto* r = std::get_if<RequestItem>(&item)) {
      std::string text = std::move(r->text);
      bool ok = co_await write_line(st, std::move(text));
      if (!ok) co_return;
    } else if (auto* n = std::get_if<NotificationItem>(&item)) {
      std::string text = std::move(n->text);
      bool ok = co_await write_line(st, std::move(text));
      if (!ok) co_return;
    }
  }
}

void answer_server_request(const StatePtr& st, const types::JsonRpcId& id, const std::string& method) {
  types::JsonRpcResponse answer =
      method == "roots/list" ? types::JsonRpcResponse::success(id, json{{"roots", json::array()}})
                             : types::JsonRpcResponse::failure(id, -32601, "Method not found: " + method);
  std::string text = uj::write(answer);
  // A server that keeps asking and never reads would grow this queue without end.
  if (!st->answers.empty() && st->answer_bytes + text.size() > peer::kQueuedAnswerBytes) {
    stdio_logger().error("MCP 서버가 stdin을 읽지 않아 연결을 끊음",
                         {{"queued_bytes", std::to_string(st->answer_bytes)}});
    st->finish(st);
    return;
  }
  st->answer_bytes += text.size();
  st->answers.push_back(std::move(text));
  // If the queue is full the loop is awake and writes the answers after its item.
  st->requests.try_send(error_code{}, Item{WakeItem{}});
}

void handle_line(const StatePtr& st, stdio_line::Line line) {
  if (auto* r = std::get_if<stdio_line::ServerRequest>(&line)) {
    stdio_logger().debug("MCP 서버 요청 수신", {{"method", r->method}, {"id", r->id.to_text()}});
    answer_server_request(st, r->id, r->method);
  } else if (auto* resp = std::get_if<types::JsonRpcResponse>(&line)) {
    auto it = st->pending.find(resp->id);
    if (it == st->pending.end()) {
      stdio_logger().debug("매칭되지 않는 응답 수신", {{"id", resp->id.to_text()}});
      return;
    }
    Waiter w = std::move(it->second);
    st->pending.erase(it);
    if (w.text) --st->text_waiters;
    w.reply->try_send(error_code{}, Answer(std::move(*resp)));
  } else if (auto* note = std::get_if<types::JsonRpcNotification>(&line)) {
    stdio_logger().info("MCP 서버 알림 수신", {{"method", note->method}});
    ServerNotification n{std::move(note->method), std::move(note->params)};
    // Nothing reads these yet; a full queue drops the notification.
    st->notifications.try_send(error_code{}, std::move(n));
  } else if (auto* u = std::get_if<stdio_line::Unknown>(&line)) {
    // An excerpt: the line may be as long as a result.
    stdio_logger().debug("MCP 서버로부터 알 수 없는 메시지 수신", {{"line", util::utf8_excerpt(u->text)}});
  }
}

// On the strand: hands the first `n` bytes of `buf` (one line) to the request that takes
// its answer as text, when the line is that answer; they leave `buf` then.
bool take_as_text(const StatePtr& st, std::string& buf, size_t n) {
  std::string_view line(buf.data(), n);
  if (!util::is_valid_utf8(line)) return false;
  line = util::trim_unicode_space(line);
  auto id = types::answer_id(line);
  if (!id) return false;
  auto it = st->pending.find(*id);
  if (it == st->pending.end() || !it->second.text) return false;
  Waiter w = std::move(it->second);
  st->pending.erase(it);
  --st->text_waiters;
  std::string text;
  if (buf.size() - n <= n) {
    // The usual case: the buffer's bytes become the text, and what follows the line (the
    // start of the next one, if any) is the smaller part, copied out.
    std::string rest(buf, n);
    const std::size_t from = static_cast<std::size_t>(line.data() - buf.data());
    const std::size_t to = from + line.size();
    text.swap(buf);
    text.erase(to);
    text.erase(0, from);
    buf = std::move(rest);
  } else {
    text.assign(line);
    buf.erase(0, n);
  }
  w.reply->try_send(error_code{}, Answer(std::move(text)));
  return true;
}

// Reads until `buf` holds a whole line within `max` bytes; its length, line feed
// included. `scanned`: the bytes at the front of `buf` already known to hold no line
// feed. The search is one memchr over the new bytes: a byte-wise search costs a large
// answer more than anything else done with it on the strand.
asio::awaitable<std::tuple<error_code, size_t>> read_line(asio::posix::stream_descriptor& out, std::string& buf,
                                                          size_t& scanned, size_t max) {
  for (;;) {
    const size_t window = std::min(buf.size(), max);
    if (window > scanned) {
      const void* nl = std::memchr(buf.data() + scanned, '\n', window - scanned);
      if (nl) co_return std::tuple{error_code{}, static_cast<size_t>(static_cast<const char*>(nl) - buf.data()) + 1};
      scanned = window;
    }
    if (buf.size() >= max) co_return std::tuple{error_code(asio::error::not_found), size_t{0}};
    const size_t old = buf.size();
    buf.resize(std::min(max, old + std::max(kReadChunk, old / 2)));
    auto [ec, got] = co_await out.async_read_some(asio::buffer(buf.data() + old, buf.size() - old),
                                                  asio::as_tuple(asio::use_awaitable));
    buf.resize(old + got);
    if (ec) co_return std::tuple{ec, size_t{0}};
  }
}

// Runs on the strand.
asio::awaitable<void> stdout_reader(StatePtr st, asio::posix::stream_descriptor out) {
  std::string buf;
  buf.reserve(kReadBuffer);
  size_t scanned = 0;
  // A line longer than the cap ends the reader like a read error (bounds memory).
  for (;;) {
    error_code ec = injected_fault(st->options, StdioPipe::Stdout);
    size_t n = 0;
    if (!ec) std::tie(ec, n) = co_await read_line(out, buf, scanned, st->options.max_line);
    scanned = 0;
    if (ec == asio::error::eof && !buf.empty()) {
      n = buf.size();  // a last line without a line feed
      ec = {};
    }
    if (ec == asio::error::eof) {
      stdio_logger().debug("MCP 서버 stdout EOF");
      break;
    }
    if (ec) {
      if (!st->ended) {
        std::string why = ec == asio::error::not_found ? stdio_text::line_too_long(st->options.max_line) : ec.message();
        stdio_logger().error("MCP 서버 stdout 읽기 실패", {{"error", why}});
      }
      break;
    }
    // An answer a request takes as text goes over as it is, unparsed (a large tool
    // result is passed on without ever being a dynamic value).
    if (st->text_waiters > 0 && !st->ended && take_as_text(st, buf, n)) continue;
    auto line = stdio_line::classify(std::string_view(buf.data(), n));
    if (std::holds_alternative<stdio_line::InvalidUtf8>(line)) {
      stdio_logger().error("MCP 서버 stdout 읽기 실패", {{"error", "stream did not contain valid UTF-8"}});
      break;
    }
    if (!st->ended) handle_line(st, std::move(line));
    buf.erase(0, n);
    if (st->ended) co_return;
  }
  if (!st->ended) {
    stdio_logger().debug("stdout 채널 닫힘, I/O 루프 종료");
    st->finish(st);
  }
}

// Keeps reading to the end so the server never blocks on a full stderr pipe.
asio::awaitable<void> stderr_reader(StdioOptions options, asio::posix::stream_descriptor err) {
  auto& log = util::log::Logger::get(kStderrTarget);
  std::string pending;
  char chunk[kReadBuffer];
  auto emit = [&log](std::string_view bytes) {
    std::string text = util::lossy_utf8(bytes);
    std::string_view t = util::trim_unicode_space(text);
    if (!t.empty()) log.debug(t);
  };
  for (;;) {
    error_code ec = injected_fault(options, StdioPipe::Stderr);
    size_t n = 0;
    if (!ec) std::tie(ec, n) = co_await err.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    pending.append(chunk, n);
    size_t pos;
    while ((pos = pending.find('\n')) != std::string::npos) {
      emit(std::string_view(pending).substr(0, pos));
      pending.erase(0, pos + 1);
    }
    if (pending.size() > kMaxStderrLine) {
      emit(pending);
      pending.clear();
    }
  }
  if (!pending.empty()) emit(pending);
}

void log_exit(const util::ExitStatus& status) {
  if (status.code) {
    stdio_logger().info("MCP 서버 프로세스 정상 종료", {{"exit_code", *status.code}});
  } else {
    stdio_logger().info("MCP 서버 프로세스 정상 종료");
  }
}

// The child of a transport that ended by itself: its stdin is closed, so it is given the
// grace to exit, then killed; either way it is reaped and leaves no zombie.
asio::awaitable<void> reap_ended(std::shared_ptr<util::ChildProcess> child, StdioTransport::State* st) {
  auto exited = co_await child->wait_for(st->options.shutdown_grace);
  if (exited) {
    log_exit(*exited);
  } else {
    stdio_logger().warn("MCP 서버가 5초 내에 종료되지 않아 강제 종료");
    child->kill();
    auto killed = co_await child->wait_for(std::chrono::seconds(5));
    if (!killed) child->kill_and_reap();
  }
}

asio::awaitable<void> reap_and_tell(std::shared_ptr<util::ChildProcess> child, std::shared_ptr<StdioTransport::State> st) {
  if (child) co_await reap_ended(child, st.get());
  st->reaped.close();
}

void start_reaper(const std::shared_ptr<StdioTransport::State>& st) {
  std::shared_ptr<util::ChildProcess> child = st->child.lock();
  auto done = [st] { st->reaped.close(); };
  util::spawn_detached(st->executor, reap_and_tell(std::move(child), st), "stdio MCP reaper", done);
}

std::string join_args(const std::vector<std::string>& args) {
  return json(args).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

util::Expected<StdioTransport, StdioTransportError> StdioTransport::spawn(asio::any_io_executor ex, std::string command,
                                                                          std::vector<std::string> args,
                                                                          std::map<std::string, std::string> env,
                                                                          StdioOptions options) {
  stdio_logger().info("MCP 서버 프로세스 시작", {{"command", command}, {"args", join_args(args)}});
  util::SpawnOptions so{command, std::move(args), std::move(env)};
  auto child = util::ChildProcess::spawn(ex, std::move(so));
  if (!child) return unexpected(StdioTransportError::spawn(command + ": " + child.error()));

  StdioTransport t;
  t.child_ = std::make_shared<util::ChildProcess>(std::move(*child));
  t.state_ = std::make_shared<State>(ex, options);
  t.state_->child = t.child_;
  // The pipes are bound to the strand so the loop's reads and writes stay on it.
  auto in = t.child_->take_stdin();
  auto out = t.child_->take_stdout();
  auto err = t.child_->take_stderr();
  t.state_->stdin_pipe.emplace(t.state_->strand, in.release());
  asio::posix::stream_descriptor out_s(t.state_->strand, out.release());
  // Should either loop fail, the transport ends as when the server goes: every waiting
  // request is answered.
  auto end_transport = [st = t.state_] {
    if (!st->ended) st->finish(st);
  };
  util::spawn_detached(t.state_->strand, io_loop(t.state_), "stdio MCP I/O loop", end_transport);
  util::spawn_detached(t.state_->strand, stdout_reader(t.state_, std::move(out_s)), "stdio MCP stdout reader",
                       end_transport);
  util::spawn_detached(ex, stderr_reader(options, std::move(err)), "stdio MCP stderr reader");
  return t;
}

namespace {
// The owner lets go: nothing reaps or reports; the child dies with its handle.
void give_up(const StatePtr& st) {
  if (!st) return;
  auto none = ChildWaiter::None;
  st->waiter.compare_exchange_strong(none, ChildWaiter::Shutdown);
  st->requests.close();
}
}  // namespace

StdioTransport::StdioTransport(StdioTransport&&) noexcept = default;
StdioTransport& StdioTransport::operator=(StdioTransport&& o) noexcept {
  if (this != &o) {
    give_up(state_);
    state_ = std::move(o.state_);
    child_ = std::move(o.child_);
  }
  return *this;
}

StdioTransport::~StdioTransport() {
  // Giving up the sending end ends the loop; the child is killed with its handle.
  give_up(state_);
}

pid_t StdioTransport::pid() const { return child_ ? child_->pid() : -1; }

namespace {
void set_end_hook(StatePtr st, std::function<void()> hook) {
  if (st->ended) {
    // Ended before anyone listened: tell now, unless shutdown has taken over.
    if (st->waiter.load() == ChildWaiter::Reaper) hook();
    return;
  }
  st->on_end = std::move(hook);
}
}  // namespace

void StdioTransport::on_end(std::function<void()> hook) {
  StatePtr st = state_;
  if (!st) return;
  asio::post(st->strand, [st, hook = std::move(hook)]() mutable { set_end_hook(std::move(st), std::move(hook)); });
}

namespace {
asio::awaitable<size_t> count_pending(StatePtr st) { co_return st->pending.size(); }

// On the strand: false once the loop has ended (nothing would ever answer).
asio::awaitable<bool> register_pending(StatePtr st, types::JsonRpcId id, std::shared_ptr<Reply> reply, bool text) {
  if (st->ended) co_return false;
  auto [it, inserted] = st->pending.try_emplace(id, Waiter{reply, text});
  if (!inserted) {
    // The earlier caller with this id loses its slot.
    it->second.reply->close();
    if (it->second.text) --st->text_waiters;
    it->second = Waiter{std::move(reply), text};
  }
  if (text) ++st->text_waiters;
  co_return true;
}

// On the strand: forgets the slot of a request that gave up waiting.
void forget_pending(const StatePtr& st, const types::JsonRpcId& id, const std::shared_ptr<Reply>& reply) {
  auto it = st->pending.find(id);
  if (it != st->pending.end() && it->second.reply == reply) {
    if (it->second.text) --st->text_waiters;
    st->pending.erase(it);
  }
}
}  // namespace

asio::awaitable<size_t> StdioTransport::pending_count() {
  StatePtr st = state_;
  if (!st) co_return 0;
  size_t n = co_await asio::co_spawn(st->strand, count_pending(st), asio::use_awaitable);
  co_return n;
}

namespace {

asio::awaitable<util::Expected<Answer, StdioTransportError>> exchange(StatePtr st, types::JsonRpcRequest request,
                                                                      bool text) {
  using namespace asio::experimental::awaitable_operators;
  if (!st) co_return unexpected(StdioTransportError::closed());
  types::JsonRpcId id = request.id;
  auto ex = co_await asio::this_coro::executor;
  auto reply = std::make_shared<Reply>(ex, 1);
  auto reg = register_pending(st, id, reply, text);
  auto on_strand = asio::co_spawn(st->strand, std::move(reg), asio::use_awaitable);
  bool registered = co_await std::move(on_strand);
  if (!registered) co_return unexpected(StdioTransportError::closed());
  Item item = RequestItem{uj::write(request)};
  // A closed queue means the loop has ended, or is ending and will fail the slot.
  auto [sec] = co_await st->requests.async_send(error_code{}, std::move(item), asio::as_tuple(asio::use_awaitable));
  if (sec) co_return unexpected(StdioTransportError::closed());

  asio::steady_timer timer(ex);
  timer.expires_after(st->options.request_timeout);
  auto got = reply->async_receive(asio::as_tuple(asio::use_awaitable));
  auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto either = std::move(got) || std::move(expired);
  auto which = co_await std::move(either);
  if (which.index() == 0) {
    auto& [ec, answer] = std::get<0>(which);
    if (ec) co_return unexpected(StdioTransportError::closed());
    co_return std::move(answer);
  }
  // Forget the slot so a silent server does not grow the map; a late answer is dropped.
  asio::post(st->strand, [st, id, reply] { forget_pending(st, id, reply); });
  co_return unexpected(StdioTransportError::timeout());
}

}  // namespace

asio::awaitable<util::Expected<types::JsonRpcResponse, StdioTransportError>> StdioTransport::send_request(
    types::JsonRpcRequest request) {
  auto op = exchange(state_, std::move(request), false);
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r.error()));
  co_return std::get<types::JsonRpcResponse>(std::move(*r));
}

asio::awaitable<util::Expected<std::string, StdioTransportError>> StdioTransport::send_request_text(
    types::JsonRpcRequest request) {
  auto op = exchange(state_, std::move(request), true);
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r.error()));
  // A line the quick look could not place was read whole: written back as text.
  if (auto* resp = std::get_if<types::JsonRpcResponse>(&*r)) co_return uj::write(*resp);
  co_return std::get<std::string>(std::move(*r));
}

asio::awaitable<util::Expected<void, StdioTransportError>> StdioTransport::send_notification(
    types::JsonRpcNotification notification) {
  StatePtr st = state_;
  if (!st) co_return unexpected(StdioTransportError::closed());
  Item item = NotificationItem{uj::write(notification)};
  auto [ec] = co_await st->requests.async_send(error_code{}, std::move(item), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return unexpected(StdioTransportError::closed());
  co_return util::Expected<void, StdioTransportError>{};
}

asio::awaitable<void> StdioTransport::shutdown() {
  stdio_logger().info("MCP 서버 프로세스 종료 요청");
  if (state_) {
    auto none = ChildWaiter::None;
    if (!state_->waiter.compare_exchange_strong(none, ChildWaiter::Shutdown)) {
      // The transport ended by itself and its child is being reaped: wait for that.
      state_->requests.close();
      auto [ignored] = co_await state_->reaped.async_receive(asio::as_tuple(asio::use_awaitable));
      (void)ignored;
      co_return;
    }
    state_->requests.close();
  }
  if (!child_) co_return;
  auto status = co_await child_->wait_for(state_ ? state_->options.shutdown_grace : std::chrono::seconds(5));
  if (status) {
    log_exit(*status);
    co_return;
  }
  stdio_logger().warn("MCP 서버가 5초 내에 종료되지 않아 강제 종료");
  child_->kill();
  // SIGKILL cannot be ignored; the bounded wait only guards against a stuck kernel state.
  auto killed = co_await child_->wait_for(std::chrono::seconds(5));
  if (!killed) child_->kill_and_reap();
}

}  // namespace quorvel::core::mcp::transport
