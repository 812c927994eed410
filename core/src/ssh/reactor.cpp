#include "ssh/reactor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstring>
#include <mutex>

#include "util/log.hpp"

namespace quorvel::core::ssh::detail {

namespace asio = boost::asio;

namespace {

util::log::Logger& logger() { return util::log::Logger::get("quorvel_core::ssh::connection"); }

void ensure_libssh_init() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

void cb_eof(ssh_session, ssh_channel, void* ud) { static_cast<ChannelState*>(ud)->remote_eof = true; }
void cb_close(ssh_session, ssh_channel, void* ud) {
  auto* st = static_cast<ChannelState*>(ud);
  st->remote_closed = true;
  st->remote_eof = true;
}
void cb_exit_status(ssh_session, ssh_channel, int status, void* ud) {
  static_cast<ChannelState*>(ud)->exit_status = static_cast<uint32_t>(status);
}
void cb_exit_signal(ssh_session, ssh_channel, const char* signal, int core, const char* errmsg, const char*,
                    void* ud) {
  auto* st = static_cast<ChannelState*>(ud);
  st->exit_signal = signal ? std::string(signal) : std::string();
  st->core_dumped = core != 0;
  st->error_message = errmsg ? errmsg : "";
}

}  // namespace

Reactor::Reactor(asio::any_io_executor ex)
    : strand_(asio::make_strand(ex)), sd_(strand_), change_(strand_, asio::steady_timer::time_point::max()),
      heartbeat_(strand_) {
  ensure_libssh_init();
  session_ = ssh_new();
  if (session_) {
    ssh_set_counters(session_, &socket_counter_, &raw_counter_);
    ssh_set_message_callback(session_, &Reactor::on_message, this);
  }
}

Reactor::~Reactor() {
  // Last owner: nothing else can be touching the session now.
  boost::system::error_code ec;
  sd_.close(ec);
  for (auto& w : channels_) {
    if (auto st = w.lock(); st && st->ch) {
      ssh_remove_channel_callbacks(st->ch, &st->cb);
      st->ch = nullptr;  // freed with the session
    }
  }
  if (event_) {
    ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
  }
  if (session_) {
    if (ssh_is_connected(session_)) disconnect();
    ssh_free(session_);
  }
}

void Reactor::disconnect() {
  ssh_disconnect(session_);
  // libssh sends the disconnect but leaves a socket it was handed open, and forgets it
  // (a socket the server closed it closes itself): unless it is closed here the server's
  // end stays up, or half-closed, for as long as the program runs. Only the very socket
  // it was given is closed, should a libssh have closed it after all.
  if (socket_fd_ < 0) return;
  struct stat st {};
  if (::fstat(socket_fd_, &st) == 0 && st.st_dev == socket_dev_ && st.st_ino == socket_ino_) ::close(socket_fd_);
  socket_fd_ = -1;
}

bool Reactor::attach_socket(int fd, std::string& error) {
  if (!session_) {
    ::close(fd);
    error = "libssh session could not be created";
    return false;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup_fd < 0) {
    error = std::strerror(errno);
    ::close(fd);
    return false;
  }
  socket_t sfd = fd;
  if (ssh_options_set(session_, SSH_OPTIONS_FD, &sfd) != SSH_OK) {
    error = ssh_get_error(session_);
    ::close(fd);
    ::close(dup_fd);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    socket_fd_ = fd;
    socket_dev_ = st.st_dev;
    socket_ino_ = st.st_ino;
  }
  boost::system::error_code ec;
  sd_.assign(dup_fd, ec);
  if (ec) {
    error = ec.message();
    ::close(dup_fd);
    return false;
  }
  connected_ = true;
  return true;
}

bool Reactor::start_pump(std::string& error) {
  if (pumping_) return true;
  event_ = ssh_event_new();
  if (!event_ || ssh_event_add_session(event_, session_) != SSH_OK) {
    error = "libssh event could not be created";
    return false;
  }
  pumping_ = true;
  arm();
  beat();
  return true;
}

Reactor::LogTap::LogTap(Reactor& r) : on(r.tap_log) {
  if (!on) return;
  // libssh's log level, callback and user data are per thread; set them around each
  // call of the handshake and restore them afterwards.
  ssh_set_log_userdata(&r);
  ssh_set_log_callback(&Reactor::on_log);
  ssh_set_log_level(SSH_LOG_DEBUG);
}

Reactor::LogTap::~LogTap() {
  if (!on) return;
  ssh_set_log_level(SSH_LOG_NOLOG);
  ssh_set_log_callback(nullptr);
  ssh_set_log_userdata(nullptr);
}

void Reactor::on_log(int, const char*, const char* buffer, void* userdata) {
  // libssh 0.10 has no getter for the negotiated host-key algorithm; its key exchange
  // logs "Negotiated <kex>,<hostkey>,<cipher>,...".
  auto* self = static_cast<Reactor*>(userdata);
  if (!self || !buffer) return;
  const char* p = std::strstr(buffer, "Negotiated ");
  if (!p) return;
  p += std::strlen("Negotiated ");
  const char* first = std::strchr(p, ',');
  if (!first) return;
  const char* second = std::strchr(first + 1, ',');
  if (!second) return;
  self->negotiated_hostkey.assign(first + 1, second);
}

int Reactor::on_message(ssh_session, ssh_message msg, void* userdata) {
  auto* self = static_cast<Reactor*>(userdata);
  if (ssh_message_type(msg) != SSH_REQUEST_CHANNEL_OPEN || ssh_message_subtype(msg) != SSH_CHANNEL_FORWARDED_TCPIP) {
    return 1;  // libssh's default reply (refusal)
  }
  if (self->active_forwards <= 0 || self->forwarded.size() >= kMaxForwardedQueue) {
    logger().warn("원격 포워딩 채널 거부", {{"queued", self->forwarded.size()}});
    return 1;
  }
  PendingForwarded p;
  const char* dest = ssh_message_channel_request_open_destination(msg);
  const char* orig = ssh_message_channel_request_open_originator(msg);
  p.address = dest ? dest : "";
  p.port = static_cast<uint16_t>(ssh_message_channel_request_open_destination_port(msg));
  p.originator = orig ? orig : "";
  p.originator_port = static_cast<uint16_t>(ssh_message_channel_request_open_originator_port(msg));
  ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
  if (!ch) return 0;
  p.state = self->adopt_channel(ch, false);
  self->forwarded.push_back(std::move(p));
  return 0;
}

std::shared_ptr<ChannelState> Reactor::adopt_channel(ssh_channel ch, bool keep_stderr) {
  auto st = std::make_shared<ChannelState>();
  st->ch = ch;
  st->keep_stderr = keep_stderr;
  st->cb.userdata = st.get();
  st->cb.channel_eof_function = &cb_eof;
  st->cb.channel_close_function = &cb_close;
  st->cb.channel_exit_status_function = &cb_exit_status;
  st->cb.channel_exit_signal_function = &cb_exit_signal;
  ssh_callbacks_init(&st->cb);
  ssh_set_channel_callbacks(ch, &st->cb);
  std::erase_if(channels_, [](const std::weak_ptr<ChannelState>& w) { return w.expired(); });
  channels_.push_back(st);
  return st;
}

void Reactor::stop_command(ChannelState& st) {
  if (dead_ || !st.ch || !st.exec || st.closed_here || st.remote_closed) return;
  if (st.exit_status || st.exit_signal || !ssh_channel_is_open(st.ch)) return;
  // No reply is asked for; servers that do not take signals ignore it.
  ssh_channel_request_send_signal(st.ch, "TERM");
}

void Reactor::release_channel(const std::shared_ptr<ChannelState>& st) {
  if (!st->ch) return;
  stop_command(*st);
  ssh_remove_channel_callbacks(st->ch, &st->cb);
  if (!dead_) {
    // Only an open channel is closed: libssh would send the close of a refused one to
    // the peer's channel 0 (its remote id was never set), ending another channel.
    if (!st->closed_here && !st->remote_closed && ssh_channel_is_open(st->ch)) ssh_channel_close(st->ch);
    ssh_channel_free(st->ch);  // libssh keeps it until the peer's close arrives
  }
  // On a dead session the channel is freed with the session.
  st->ch = nullptr;
  st->closed_here = true;
  after_call();
}

asio::awaitable<void> Reactor::wait_change(std::shared_ptr<Reactor> self) {
  self->arm();
  struct Parked {
    Reactor& r;
    explicit Parked(Reactor& reactor) : r(reactor) { ++r.waiters_; }
    ~Parked() { --r.waiters_; }
  } parked(*self);
  boost::system::error_code ec;
  co_await self->change_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void Reactor::beat() {
  if (dead_) return;
  heartbeat_.expires_after(std::chrono::seconds(1));
  std::weak_ptr<Reactor> weak = weak_from_this();
  heartbeat_.async_wait(asio::bind_executor(strand_, [weak](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->dead_) return;
    if (self->waiters_ > 0) self->kick();
    self->beat();
  }));
}

void Reactor::kick() { change_.cancel(); }

void Reactor::discard_stderr() {
  char scratch[16384];
  // A read can take in packets whose handling opens a channel (a forwarded connection
  // arriving), which changes the list: walk a copy that no such change invalidates.
  const auto channels = channels_;
  for (const auto& w : channels) {
    auto st = w.lock();
    if (!st || !st->ch || st->keep_stderr) continue;
    for (int i = 0; i < 64; ++i) {
      int n = ssh_channel_poll(st->ch, 1);
      if (n <= 0) break;
      if (ssh_channel_read_nonblocking(st->ch, scratch, sizeof scratch, 1) <= 0) break;
    }
  }
}

void Reactor::after_call() {
  if (in_after_call_ || !session_) return;
  in_after_call_ = true;
  bool changed = false;
  for (int round = 0; round < 8; ++round) {
    bool moved = raw_counter_.in_packets != seen_packets_;
    seen_packets_ = raw_counter_.in_packets;
    // The output buffer itself: libssh's POLLOUT request (ssh_get_poll_flags) stays
    // set after every send until its own poll runs, even with nothing left to send.
    const bool wp = (ssh_get_status(session_) & SSH_WRITE_PENDING) != 0;
    if (write_pending_ && !wp) moved = true;
    write_pending_ = wp;
    if (!wp) unsent_ = 0;
    if (pumping_ && !dead_ && !ssh_is_connected(session_)) {
      dead_ = true;
      dead_reason_ = ssh_get_error(session_);
      if (dead_reason_.empty()) dead_reason_ = "connection closed";
      connected_ = false;
      logger().debug("SSH 연결 종료", {{"reason", dead_reason_}});
      boost::system::error_code ec;
      sd_.close(ec);
      moved = true;
    }
    if (!moved) break;
    changed = true;
    if (dead_) break;
    discard_stderr();  // may process more packets: look again
  }
  in_after_call_ = false;
  if (changed) kick();
  arm();
}

void Reactor::arm() {
  if (dead_ || !sd_.is_open()) return;
  auto self = shared_from_this();
  if (!read_armed_) {
    read_armed_ = true;
    sd_.async_wait(asio::posix::stream_descriptor::wait_read,
                   asio::bind_executor(strand_, [self](const boost::system::error_code& ec) { self->on_readable(ec); }));
  }
  if (write_pending_ && !write_armed_) {
    write_armed_ = true;
    sd_.async_wait(asio::posix::stream_descriptor::wait_write,
                   asio::bind_executor(strand_, [self](const boost::system::error_code& ec) { self->on_writable(ec); }));
  }
}

void Reactor::on_readable(const boost::system::error_code& ec) {
  read_armed_ = false;
  if (ec || dead_) return;
  if (!pumping_) {
    // Before the pump runs, the waiting connect step reads for itself.
    kick();
    return;
  }
  {
    LogTap tap(*this);
    // libssh reads at most 4 KiB per round; a round that read nothing ends the loop (its
    // byte counter says so without a syscall of ours per round).
    for (int i = 0; i < 64; ++i) {
      const uint64_t before = socket_counter_.in_bytes;
      if (ssh_event_dopoll(event_, 0) == SSH_ERROR) break;
      if (socket_counter_.in_bytes == before) break;
    }
  }
  if (!ssh_is_connected(session_) && !dead_) {
    // Peer closed the socket: after_call() records it.
  }
  after_call();
}

void Reactor::on_writable(const boost::system::error_code& ec) {
  write_armed_ = false;
  if (ec || dead_) return;
  {
    LogTap tap(*this);
    ssh_blocking_flush(session_, 0);
  }
  after_call();
}

void Reactor::shutdown(const std::string& reason) {
  if (dead_) return;
  // A server keeps a command without a terminal running after the connection is gone.
  if (session_ && ssh_is_connected(session_)) {
    const auto channels = channels_;  // as in discard_stderr: a send can take in packets
    for (const auto& w : channels) {
      if (auto st = w.lock()) stop_command(*st);
    }
    // What the socket takes now goes out before the disconnect closes it (a full socket
    // is not waited for).
    ssh_blocking_flush(session_, 0);
  }
  dead_ = true;
  dead_reason_ = reason;
  connected_ = false;
  // ssh_disconnect frees every channel: detach ours first.
  for (auto& w : channels_) {
    if (auto st = w.lock(); st && st->ch) {
      ssh_remove_channel_callbacks(st->ch, &st->cb);
      st->ch = nullptr;
    }
  }
  if (session_ && ssh_is_connected(session_)) disconnect();
  boost::system::error_code ec;
  sd_.close(ec);
  heartbeat_.cancel();
  kick();
}

}  // namespace quorvel::core::ssh::detail
