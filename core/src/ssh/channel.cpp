/*
 * Lets coroutines read, write and close one libssh channel without blocking a thread. The public
 * methods check that the channel is present, build one of the *_impl coroutines and run it through
 * on_strand(), so that libssh and ChannelState are touched on the connection's strand. The read,
 * write and wait loops try a libssh call, let the reactor catch up with after_call(), and suspend
 * in Reactor::wait_change() when nothing can progress. After a wait they test everything again,
 * since the channel or the connection may have ended meanwhile.
 */
#include "ssh/channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

#include "ssh/reactor.hpp"

namespace quorvel::core::ssh {

namespace asio = boost::asio;
using detail::ChannelState;
using detail::Reactor;

namespace {

using SizeResult = util::Expected<size_t, SshError>;
using VoidResult = util::Expected<void, SshError>;

// Cancellation leaves these coroutines as an operation_aborted exception, not as an SshError. The
// read and write loops check it at the top of each pass, before any bytes are moved, so a
// cancelled call has not consumed output or sent part of its data.
asio::awaitable<void> throw_if_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

SshError connection_error(const Reactor& r) {
  return SshError::protocol(r.dead_reason().empty() ? std::string("connection closed") : r.dead_reason());
}

// Hands out staged bytes in order and resets the buffer once the last one is taken. If 10000 bytes
// were staged and the caller reads 4096 at a time, the calls return 4096, 4096 and 1808.
size_t take_staged(ChannelState& st, char* data, size_t size) {
  size_t n = std::min(size, st.staged.size() - st.staged_pos);
  std::memcpy(data, st.staged.data() + st.staged_pos, n);
  st.staged_pos += n;
  if (st.staged_pos == st.staged.size()) {
    st.staged.clear();
    st.staged_pos = 0;
  }
  return n;
}

// Returns at least one byte, or 0 for the end of the stream; an empty buffer also gives 0. Staging
// serves stdout alone: stderr reads go straight to the caller's buffer.
asio::awaitable<SizeResult> read_impl(std::shared_ptr<Reactor> r, std::shared_ptr<ChannelState> st, char* data,
                                      size_t size, int is_stderr) {
  if (size == 0) co_return size_t{0};
  for (;;) {
    co_await throw_if_cancelled();
    // Comes before the dead check, so output already taken from libssh is still delivered after
    // the connection is lost.
    if (!is_stderr && st->staged_pos < st->staged.size()) co_return take_staged(*st, data, size);
    if (r->dead()) {
      // The peer had already finished its output, so losing the connection afterwards counts as a
      // normal end.
      if (st->remote_eof) co_return size_t{0};
      co_return util::unexpected(connection_error(*r));
    }
    if (!st->ch) co_return size_t{0};  // closed here
    if (is_stderr && !st->keep_stderr) co_return size_t{0};
    const int avail = ssh_channel_poll(st->ch, is_stderr);
    r->after_call();
    if (avail > 0) {
      // Take all that libssh holds: libssh reopens the window on every read, so
      // partial reads would let its buffer grow without bound.
      const bool direct = is_stderr || static_cast<size_t>(avail) <= size;
      char* dest = data;
      size_t want = std::min(size, static_cast<size_t>(avail));
      if (!direct) {
        st->staged.resize(static_cast<size_t>(avail));
        st->staged_pos = 0;
        dest = st->staged.data();
        want = static_cast<size_t>(avail);
      }
      const int n = ssh_channel_read_nonblocking(st->ch, dest, static_cast<uint32_t>(want), is_stderr);
      r->after_call();
      if (n < 0) {
        // staged was resized to avail before the read; left that way, its filler bytes would be
        // handed out as output by the next call.
        st->staged.clear();
        co_return util::unexpected(SshError::protocol(ssh_get_error(r->session())));
      }
      if (direct) {
        if (n > 0) co_return static_cast<size_t>(n);
      } else {
        // The read may give fewer bytes than the poll announced, so the buffer is cut to what
        // really arrived.
        st->staged.resize(static_cast<size_t>(n));
        if (n > 0) co_return take_staged(*st, data, size);
      }
      continue;
    }
    if (avail == SSH_EOF || st->remote_eof || st->remote_closed) {
      // after_call() may have taken in the last output together with the end: that
      // output comes first.
      if (avail != SSH_EOF && ssh_channel_poll(st->ch, is_stderr) > 0) continue;
      co_return size_t{0};
    }
    if (avail == SSH_ERROR) {
      // The order decides what the caller sees: a lost connection is an error with its reason, a
      // closed channel is a plain end of stream, and anything else is reported with the session's
      // own error text.
      if (r->dead() || !ssh_is_connected(r->session())) co_return util::unexpected(connection_error(*r));
      if (ssh_channel_is_closed(st->ch)) co_return size_t{0};
      co_return util::unexpected(SshError::protocol(ssh_get_error(r->session())));
    }
    co_await Reactor::wait_change(r);
  }
}

// Sends what fits now and returns that count, which may be less than size; write_all() loops over
// the rest.
asio::awaitable<SizeResult> write_impl(std::shared_ptr<Reactor> r, std::shared_ptr<ChannelState> st,
                                       const char* data, size_t size) {
  if (size == 0) co_return size_t{0};
  for (;;) {
    co_await throw_if_cancelled();
    if (r->dead()) co_return util::unexpected(connection_error(*r));
    if (!st->ch || st->closed_here || st->eof_sent || st->remote_closed) {
      co_return util::unexpected(SshError::channel_closed());
    }
    // Wait while libssh holds a full backlog the socket has not taken: it sets the pace.
    if (r->unsent() < Reactor::kMaxUnsent) {
      const uint32_t window = ssh_channel_window_size(st->ch);
      if (window > 0) {
        // Capped at the peer's window: 100000 bytes against a window of 32768 go out as 32768, and
        // the caller comes back for the remainder.
        const size_t n = std::min<size_t>(size, window);
        const int rc = ssh_channel_write(st->ch, data, static_cast<uint32_t>(n));
        // Counted so that the kMaxUnsent test above sees these bytes on the next pass or call.
        if (rc > 0) r->note_unsent(static_cast<size_t>(rc));
        r->after_call();
        if (rc == SSH_ERROR) {
          if (r->dead()) co_return util::unexpected(connection_error(*r));
          if (st->remote_closed || ssh_channel_is_closed(st->ch)) co_return util::unexpected(SshError::channel_closed());
          co_return util::unexpected(SshError::protocol(ssh_get_error(r->session())));
        }
        if (rc > 0) co_return static_cast<size_t>(rc);
      }
    }
    // One wait serves all three causes: a full backlog, a closed window and a write that took
    // nothing.
    co_await Reactor::wait_change(r);
  }
}

asio::awaitable<VoidResult> eof_impl(std::shared_ptr<Reactor> r, std::shared_ptr<ChannelState> st) {
  if (r->dead()) co_return util::unexpected(connection_error(*r));
  if (!st->ch || st->closed_here || st->remote_closed) co_return util::unexpected(SshError::channel_closed());
  // Asking twice is harmless: the second call succeeds without sending another end of file.
  if (st->eof_sent) co_return VoidResult{};
  const int rc = ssh_channel_send_eof(st->ch);
  r->after_call();
  if (rc != SSH_OK) co_return util::unexpected(SshError::protocol(ssh_get_error(r->session())));
  // Set only after libssh accepted the request. From then on write_impl() answers channel_closed.
  st->eof_sent = true;
  co_return VoidResult{};
}

asio::awaitable<VoidResult> resize_impl(std::shared_ptr<Reactor> r, std::shared_ptr<ChannelState> st, uint32_t cols,
                                        uint32_t rows) {
  if (r->dead()) co_return util::unexpected(connection_error(*r));
  if (!st->ch || st->closed_here || st->remote_closed) co_return util::unexpected(SshError::channel_closed());
  // Sent without want-reply; the u32 sizes go out unchanged.
  const int rc = ssh_channel_change_pty_size(st->ch, static_cast<int>(cols), static_cast<int>(rows));
  r->after_call();
  if (rc != SSH_OK) co_return util::unexpected(SshError::protocol(ssh_get_error(r->session())));
  co_return VoidResult{};
}

// Throws away whatever output is left, staged or still arriving, so callers must have read what
// they want first. It ends when the peer closes the channel or the connection dies.
asio::awaitable<ExitInfo> wait_closed_impl(std::shared_ptr<Reactor> r, std::shared_ptr<ChannelState> st) {
  char scratch[16384];
  st->staged.clear();
  st->staged_pos = 0;
  while (st->ch && !st->remote_closed && !r->dead()) {
    // Keep the window open so the peer can reach its close.
    bool drained = false;
    // Both streams are emptied, because unread stderr takes up window just as stdout does.
    for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
      while (ssh_channel_poll(st->ch, is_stderr) > 0) {
        if (ssh_channel_read_nonblocking(st->ch, scratch, sizeof scratch, is_stderr) <= 0) break;
        drained = true;
      }
    }
    r->after_call();
    if (st->remote_closed || r->dead()) break;
    // If something was drained, more may already be there, so the loop polls again before it
    // suspends.
    if (!drained) co_await Reactor::wait_change(r);
  }
  // After a lost connection this holds just what the peer had reported by then, so the status and
  // the signal may both be unset.
  ExitInfo info;
  info.exit_status = st->exit_status;
  info.exit_signal = st->exit_signal;
  info.core_dumped = st->core_dumped;
  info.error_message = st->error_message;
  co_return info;
}

asio::awaitable<void> close_impl(std::shared_ptr<Reactor> r, std::shared_ptr<ChannelState> st) {
  // Makes a repeated close do nothing.
  if (!st->ch || st->closed_here || r->dead()) co_return;
  r->stop_command(*st);
  // Set before the later steps, so that new writes, resizes and end-of-file requests are refused
  // from this point.
  st->closed_here = true;
  if (!st->remote_closed) ssh_channel_close(st->ch);
  r->after_call();
  r->kick();
}

void release_on_strand(std::shared_ptr<Reactor> r, std::shared_ptr<ChannelState> st) { r->release_channel(st); }

// Whether a coroutine with executor `ex` runs on `strand` (then it may call libssh).
bool runs_on(const asio::any_io_executor& ex, const detail::Strand& strand) {
  // target() gives nullptr when the executor wraps some other type; the comparison then makes sure
  // it is this connection's strand and not another one.
  const auto* s = ex.target<detail::Strand>();
  return s != nullptr && *s == strand;
}

// Runs `op` on the connection's strand. A coroutine that already runs there (a proxy
// spawned on the channel's executor) runs it in place: no thread hop per chunk. Only the
// coroutine's own executor counts: a caller merely called from inside a strand handler
// would be resumed elsewhere after a wait.
template <class T>
asio::awaitable<T> on_strand(std::shared_ptr<Reactor> r, asio::awaitable<T> op) {
  const auto ex = co_await asio::this_coro::executor;
  if (runs_on(ex, r->strand())) co_return co_await std::move(op);
  // The operation runs on the strand, while the caller resumes on its own executor. An exception
  // thrown inside, such as a cancellation, is rethrown here.
  co_return co_await asio::co_spawn(r->strand(), std::move(op), asio::use_awaitable);
}

template <>
asio::awaitable<void> on_strand(std::shared_ptr<Reactor> r, asio::awaitable<void> op) {
  const auto ex = co_await asio::this_coro::executor;
  if (runs_on(ex, r->strand())) {
    co_await std::move(op);
  } else {
    co_await asio::co_spawn(r->strand(), std::move(op), asio::use_awaitable);
  }
}

}  // namespace

SshChannel::SshChannel(std::shared_ptr<Reactor> reactor, std::shared_ptr<ChannelState> state)
    : reactor_(std::move(reactor)), state_(std::move(state)) {}

SshChannel& SshChannel::operator=(SshChannel&& other) noexcept {
  // Without this test, self-assignment would release the very channel it is meant to keep.
  if (this != &other) {
    release();
    reactor_ = std::move(other.reactor_);
    state_ = std::move(other.state_);
  }
  return *this;
}

SshChannel::~SshChannel() { release(); }

asio::any_io_executor SshChannel::executor() const {
  return reactor_ ? asio::any_io_executor(reactor_->strand()) : asio::any_io_executor();
}

// May be called from any thread and cannot wait, so the libssh work is posted to the strand.
// Moving both pointers out first leaves this object empty, and a second call returns at once.
void SshChannel::release() {
  if (!state_ || !reactor_) return;
  auto r = std::move(reactor_);
  auto st = std::move(state_);
  // Taken before the post: the arguments may be evaluated in either order, and r is null once the
  // lambda has captured it.
  Reactor* raw = r.get();
  asio::post(raw->strand(), [r = std::move(r), st = std::move(st)]() mutable { release_on_strand(r, st); });
}

// The operation holds its own references to the reactor and the state, so it survives the release
// of this object. The buffer is only borrowed and must stay valid until the read completes.
asio::awaitable<util::Expected<size_t, SshError>> SshChannel::read_some(asio::mutable_buffer buffer) {
  if (!state_) co_return util::unexpected(SshError::channel_closed());
  auto op = read_impl(reactor_, state_, static_cast<char*>(buffer.data()), buffer.size(), 0);
  co_return co_await on_strand(reactor_, std::move(op));
}

asio::awaitable<util::Expected<size_t, SshError>> SshChannel::read_stderr_some(asio::mutable_buffer buffer) {
  if (!state_) co_return util::unexpected(SshError::channel_closed());
  auto op = read_impl(reactor_, state_, static_cast<char*>(buffer.data()), buffer.size(), 1);
  co_return co_await on_strand(reactor_, std::move(op));
}

asio::awaitable<util::Expected<size_t, SshError>> SshChannel::write_some(asio::const_buffer data) {
  if (!state_) co_return util::unexpected(SshError::channel_closed());
  auto op = write_impl(reactor_, state_, static_cast<const char*>(data.data()), data.size());
  co_return co_await on_strand(reactor_, std::move(op));
}

asio::awaitable<util::Expected<void, SshError>> SshChannel::write_all(asio::const_buffer data) {
  const char* p = static_cast<const char*>(data.data());
  size_t left = data.size();
  // A failure part way returns just the error; bytes accepted by earlier passes are already on
  // their way. Empty data succeeds without touching the channel, even a closed one.
  while (left > 0) {
    auto n = co_await write_some(asio::const_buffer(p, left));
    if (!n) co_return util::unexpected(std::move(n).error());
    p += *n;
    left -= *n;
  }
  co_return util::Expected<void, SshError>{};
}

asio::awaitable<util::Expected<void, SshError>> SshChannel::send_eof() {
  if (!state_) co_return util::unexpected(SshError::channel_closed());
  auto op = eof_impl(reactor_, state_);
  co_return co_await on_strand(reactor_, std::move(op));
}

asio::awaitable<util::Expected<void, SshError>> SshChannel::change_pty_size(uint32_t cols, uint32_t rows) {
  if (!state_) co_return util::unexpected(SshError::channel_closed());
  auto op = resize_impl(reactor_, state_, cols, rows);
  co_return co_await on_strand(reactor_, std::move(op));
}

asio::awaitable<ExitInfo> SshChannel::wait_closed() {
  // An empty channel object has nothing to wait for and reports neither a status nor a signal.
  if (!state_) co_return ExitInfo{};
  auto op = wait_closed_impl(reactor_, state_);
  co_return co_await on_strand(reactor_, std::move(op));
}

asio::awaitable<void> SshChannel::close() {
  if (!state_) co_return;
  auto op = close_impl(reactor_, state_);
  co_await on_strand(reactor_, std::move(op));
}

}  // namespace quorvel::core::ssh
