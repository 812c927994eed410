/*
 * Sets up an SSH connection on a non-blocking libssh session and runs the operations on it
 * afterwards. A connect goes through fixed steps on the reactor's strand: TCP and key exchange
 * under one limit, the host-key check, a single login, then the terminal channel; a failed step
 * ends the connect. The Reactor is the shared state: session, death reason, limits, queued
 * forwarded channels and the flag that lets one global request run at a time. The public
 * asynchronous operations wrap a coroutine, spawn it on the strand and resume the caller on its
 * own executor.
 */
#include "ssh/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <random>

#include "ssh/connect_mode.hpp"
#include "ssh/private_key.hpp"
#include "ssh/reactor.hpp"
#include "util/log.hpp"
#include "util/peer_limits.hpp"
#include "util/text.hpp"
#include "util/timeout.hpp"

namespace quorvel::core::ssh {

namespace asio = boost::asio;
using detail::ChannelState;
using detail::Reactor;

namespace {

util::log::Logger& connection_logger() { return util::log::Logger::get("quorvel_core::ssh::connection"); }

using Endpoint = ConnectRoute::Endpoint;

// Shared by the handshake coroutine and its deadline handler through a shared_ptr, because the
// handler can run after the coroutine has ended. Resolver, socket and timer are all bound to the
// strand, so the two flags need no lock. `reactor` is weak so that a pending timer does not keep
// the connection alive.
struct HandshakeCtx {
  explicit HandshakeCtx(const detail::Strand& s) : resolver(s), socket(s), deadline(s) {}
  asio::ip::tcp::resolver resolver;
  asio::ip::tcp::socket socket;
  asio::steady_timer deadline;
  bool timed_out = false;
  bool done = false;
  std::weak_ptr<Reactor> reactor;
};

// Delivers the time-out to whichever step is waiting. Cancelling the resolver and the socket ends
// a pending TCP step; the kick wakes a key exchange parked in wait_change. The flag is set first,
// and the woken code tests it before its own error code, since a cancelled operation would
// otherwise be reported as a protocol error.
void on_deadline(std::shared_ptr<HandshakeCtx> ctx, const boost::system::error_code& ec) {
  // `ec` is set when the guard cancelled the timer. `done` covers a timer that had already expired
  // and queued this handler, which a cancel can no longer recall.
  if (ec || ctx->done) return;
  ctx->timed_out = true;
  // Once the socket has been released to the reactor this cancel fails, which is expected, so the
  // error is dropped.
  boost::system::error_code ignored;
  ctx->resolver.cancel();
  ctx->socket.cancel(ignored);
  if (auto r = ctx->reactor.lock()) r->kick();
}

// Ends the handshake's limit however the handshake ends.
struct DeadlineGuard {
  std::shared_ptr<HandshakeCtx> ctx;
  ~DeadlineGuard() {
    ctx->done = true;
    ctx->deadline.cancel();
  }
};

// Goes by the message text because it serves both Boost's error messages and libssh's strings.
// "Connection refused" gives connection_failed with the prepared text; "Host not found" matches
// neither word and stays a protocol error with its own text.
SshError classify_failure(const std::string& refused, const std::string& text) {
  if (text.find("refused") != std::string::npos || text.find("No connection") != std::string::npos) {
    return SshError::connection_failed(refused);
  }
  return SshError::protocol(text);
}

// Returns a copy, because the session owns the message and a later libssh call can overwrite it.
// The fallback keeps error texts from being empty.
std::string session_error(ssh_session s) {
  const char* e = ssh_get_error(s);
  return e && *e ? std::string(e) : std::string("unknown libssh error");
}

// key_type of the server key: algorithm name; for RSA the negotiated signature
// algorithm ("rsa-sha2-512", "rsa-sha2-256" or "ssh-rsa").
std::string server_key_type(ssh_key key, const std::string& negotiated) {
  const auto t = ssh_key_type(key);
  if (t == SSH_KEYTYPE_RSA) {
    // The key itself is of type RSA whichever hash signs, so only the negotiated name can tell the
    // three apart. Any other negotiated text, an empty one included, gives "ssh-rsa".
    if (negotiated == "rsa-sha2-512" || negotiated == "rsa-sha2-256" || negotiated == "ssh-rsa") return negotiated;
    return "ssh-rsa";
  }
  if (t == SSH_KEYTYPE_ECDSA_P256 || t == SSH_KEYTYPE_ECDSA_P384 || t == SSH_KEYTYPE_ECDSA_P521) {
    // The ECDSA name carries the curve, for example "ecdsa-sha2-nistp256".
    const char* n = ssh_pki_key_ecdsa_name(key);
    if (n) return n;
  }
  const char* name = ssh_key_type_to_char(t);
  if (name) return name;
  return negotiated;
}

// One thread for the whole process, created on first use. Key loads of parallel connects therefore
// run one after another; a slow file delays other key loads but no connection's strand.
asio::thread_pool& key_pool() {
  static asio::thread_pool pool(1);
  return pool;
}

// Path and passphrase are taken by value, so the coroutine frame owns them while the pool thread
// works. The body starts only when the coroutine is spawned, so the file is read on that thread
// and not where this function is called.
asio::awaitable<util::Expected<detail::KeyPtr>> load_key_off_strand(std::string path,
                                                                    std::optional<util::SecretString> passphrase) {
  co_return detail::load_private_key(path, passphrase);
}

// An allow-list wide enough for names, IPv4 and IPv6 with brackets and zone, such as
// "[fe80::1%eth0]". A leading '-' is refused because a command line could take it for an option.
// The loop variable is unsigned because isalnum is undefined for negative values.
bool valid_inner_host(const std::string& h) {
  if (h.empty() || h.front() == '-') return false;
  for (unsigned char c : h) {
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '%' || c == '[' || c == ']')) {
      return false;
    }
  }
  return true;
}

// Looser than the host check: control characters, DEL, space and a leading '-' are refused,
// everything else passes. Characters such as '$' or a quote therefore depend on the shell quoting
// in inner_ssh_line.
bool valid_inner_user(const std::string& u) {
  if (!u.empty() && u.front() == '-') return false;
  for (unsigned char c : u) {
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '\t') return false;
  }
  return true;
}

}  // namespace

// For db1, port 22 and user ann the line is `ssh -o StrictHostKeyChecking=accept-new -p 22 --
// ann@db1`, plus any quotes shell_quote adds. It is sent as an exec request, so a shell on the
// jump host parses it; hence the quoting, and "--" to end the options. With accept-new the inner
// ssh stores a first-seen key and refuses a changed one, so the target's key is checked on the
// jump host and not against our store.
util::Expected<std::string> inner_ssh_line(const std::string& host, uint16_t port, const std::string& username) {
  if (!valid_inner_host(host)) return util::unexpected("잘못된 대상 호스트 이름입니다");
  if (!valid_inner_user(username)) return util::unexpected("잘못된 대상 사용자 이름입니다");
  return fmt::format("ssh -o StrictHostKeyChecking=accept-new -p {} -- {}@{}", port, util::shell_quote(username),
                     util::shell_quote(host));
}

// `run` expects to be on the reactor's strand; `start` creates the reactor and spawns `run` there.
struct ConnectImpl {
  static asio::awaitable<SshConnection::Result> run(std::shared_ptr<Reactor> r, ConnectRoute route,
                                                    ConnectOptions options);
  static asio::awaitable<SshConnection::Result> start(ConnectRoute route, ConnectOptions options);
};

namespace {

// Calls `call` until libssh stops answering SSH_AGAIN, parking between attempts.
// `call` runs on the reactor's strand.
// A cancelled drive (a command's time limit) throws operation_aborted.
template <class F>
asio::awaitable<int> drive(std::shared_ptr<Reactor> r, F call, int again_code) {
  // Cancellation is looked at only between attempts, so `call` runs at least once, and an answer
  // that has already arrived is returned rather than dropped.
  for (;;) {
    int rc;
    {
      // The scope ends the tap before the coroutine can suspend, so it covers this one call and
      // nothing that other coroutines do on the strand meanwhile.
      Reactor::LogTap tap(*r);
      rc = call();
    }
    r->after_call();
    // On a dead connection the loop ends with the last code, which may still be `again_code`.
    // Callers treat that as a failure and ask dead() which error text applies.
    if (rc != again_code || r->dead()) co_return rc;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_await Reactor::wait_change(r);
  }
}

// ---- step 1: resolution, TCP connect and handshake under one limit --------------

asio::awaitable<util::Expected<void, SshError>> tcp_connect(std::shared_ptr<HandshakeCtx> ctx, Endpoint dial,
                                                            std::string refused) {
  const std::string port_text = std::to_string(dial.port);
  // as_tuple hands errors back as values instead of throwing, which lets timed_out be tested
  // before the error code.
  auto [rec, endpoints] =
      co_await ctx->resolver.async_resolve(dial.host, port_text, asio::as_tuple(asio::use_awaitable));
  if (ctx->timed_out) co_return util::unexpected(SshError::timeout());
  if (rec) co_return util::unexpected(classify_failure(refused, rec.message()));
  // Tries the resolved addresses in turn until one connects, so a host with an unreachable IPv6
  // address can still be reached over IPv4.
  auto [cec, ep] = co_await asio::async_connect(ctx->socket, endpoints, asio::as_tuple(asio::use_awaitable));
  if (ctx->timed_out) co_return util::unexpected(SshError::timeout());
  if (cec) co_return util::unexpected(classify_failure(refused, cec.message()));
  (void)ep;
  // Without no_delay, small packets such as single keystrokes could be held back by Nagle's
  // algorithm. A failure only costs latency, so it does not end the connect.
  boost::system::error_code opt_ec;
  ctx->socket.set_option(asio::ip::tcp::no_delay(true), opt_ec);
  co_return util::Expected<void, SshError>{};
}

// libssh: no configuration files and none of OpenSSH's known-hosts files (it would let
// them reorder the host-key algorithms, so our own store could see another key type);
// socket given; everything else default.
util::Expected<void, SshError> configure_session(ssh_session s, const std::string& host, const std::string& user) {
  // These options must be set before the first ssh_connect, which would otherwise process the
  // configuration files itself.
  int off = 0;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  // TCP is already connected at this point, so the name does not choose the peer, and the host-key
  // check uses the route's own endpoint. A name libssh rejects can therefore be replaced instead
  // of failing the connect.
  if (ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str()) != SSH_OK) {
    ssh_options_set(s, SSH_OPTIONS_HOST, "localhost");
  }
  // Unlike the host, a rejected user name ends the connect, because no other name could stand in
  // for it.
  if (ssh_options_set(s, SSH_OPTIONS_USER, user.c_str()) != SSH_OK) {
    return util::unexpected(SshError::protocol(session_error(s)));
  }
  return {};
}

// The key exchange on the attached socket; the pump starts after the first call.
asio::awaitable<util::Expected<void, SshError>> key_exchange(std::shared_ptr<Reactor> r,
                                                             std::shared_ptr<HandshakeCtx> ctx, std::string refused) {
  ssh_session s = r->session();
  r->tap_log = true;
  int rc;
  {
    Reactor::LogTap tap(*r);
    rc = ssh_connect(s);
  }
  std::string pump_error;
  // If the first call already failed, the pump is not started and the failure is handled after the
  // loop, where it gets its error text.
  if (rc != SSH_ERROR && !r->start_pump(pump_error)) {
    r->shutdown(pump_error);
    co_return util::unexpected(SshError::protocol(pump_error));
  }
  r->after_call();
  while (rc == SSH_AGAIN && !ctx->timed_out && !r->dead()) {
    co_await Reactor::wait_change(r);
    // The wait may have ended because of the deadline's kick; leaving here avoids one more
    // ssh_connect after the limit.
    if (ctx->timed_out) break;
    {
      Reactor::LogTap tap(*r);
      rc = ssh_connect(s);
    }
    r->after_call();
  }
  r->tap_log = false;
  // Must come before the test of rc: after a time-out rc is still SSH_AGAIN, and the branch below
  // would report a protocol or connection error instead of Timeout.
  if (ctx->timed_out) {
    r->shutdown("timeout");
    co_return util::unexpected(SshError::timeout());
  }
  if (rc != SSH_OK) {
    // The reactor's reason is preferred, since a connection can die outside a libssh call and the
    // session's own text may then say nothing about it.
    std::string text = r->dead() && !r->dead_reason().empty() ? r->dead_reason() : session_error(s);
    r->shutdown(text);
    co_return util::unexpected(classify_failure(refused, text));
  }
  co_return util::Expected<void, SshError>{};
}

struct Dial {
  Endpoint to;
  std::string refused;   // ConnectionFailed text of a refused connect
  std::string username;  // given to libssh before the key exchange
};

// One timer covers name resolution, TCP connect and key exchange together: with a limit of 10 s, 7
// s spent on the first two leave 3 s for the exchange. The limit ends with this coroutine, so the
// host-key check and the login do not count against it.
asio::awaitable<util::Expected<void, SshError>> handshake(std::shared_ptr<Reactor> r, Dial dial,
                                                          std::chrono::milliseconds limit) {
  auto ctx = std::make_shared<HandshakeCtx>(r->strand());
  // Set before the timer is armed, so the handler can reach the reactor whenever it fires.
  ctx->reactor = r;
  ctx->deadline.expires_after(limit);
  ctx->deadline.async_wait([ctx](const boost::system::error_code& ec) { on_deadline(ctx, ec); });
  DeadlineGuard guard{ctx};

  auto dialling = tcp_connect(ctx, dial.to, dial.refused);
  if (auto dialled = co_await std::move(dialling); !dialled) co_return dialled;
  if (auto configured = configure_session(r->session(), dial.to.host, dial.username); !configured) {
    co_return configured;
  }
  std::string attach_error;
  // release() gives up the native socket, so from here on the deadline cannot act through
  // ctx->socket and reaches the exchange only through the reactor's kick.
  if (!r->attach_socket(ctx->socket.release(), attach_error)) {
    co_return util::unexpected(SshError::protocol(attach_error));
  }
  // From here on libssh answers SSH_AGAIN instead of blocking the strand; key_exchange and drive
  // depend on that.
  ssh_set_blocking(r->session(), 0);
  auto exchange = key_exchange(r, ctx, std::move(dial.refused));
  co_return co_await std::move(exchange);
}

// ---- step 2: the host-key check (trust on first use) ----------------------------

struct ServerKey {
  std::string type;
  std::string base64;
};

// Each failure shuts the connection down before it returns, because the callers only pass the
// error on.
util::Expected<ServerKey, SshError> server_key(Reactor& r) {
  ssh_session s = r.session();
  ssh_key raw_key = nullptr;
  if (ssh_get_server_publickey(s, &raw_key) != SSH_OK || !raw_key) {
    std::string text = session_error(s);
    r.shutdown(text);
    return util::unexpected(SshError::protocol(text));
  }
  // Takes ownership of the key, so every return below frees it.
  detail::KeyPtr key(raw_key);
  ServerKey out{server_key_type(key.get(), r.negotiated_hostkey), {}};
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK || !b64) {
    r.shutdown("key export failed");
    return util::unexpected(SshError::protocol("server host key could not be exported"));
  }
  // Copied first, then released with libssh's own function, because libssh allocated the string.
  out.base64 = b64;
  ssh_string_free_char(b64);
  return out;
}

// A first-seen key: refused when the caller asked so, else stored.
util::Expected<void, SshError> meet_unknown_key(Reactor& r, KnownHostsStore& store, const Endpoint& at,
                                                const ServerKey& key, const HostKeyVerifyResult& verdict,
                                                bool refuse_unknown) {
  // Decided before add_host, so a refused key leaves no entry in the store.
  if (refuse_unknown) {
    connection_logger().warn("알 수 없는 호스트 키 거부",
                  {{"host", at.host}, {"port", at.port}, {"key_type", key.type}, {"fingerprint", verdict.fingerprint}});
    r.shutdown("unknown host key");
    return util::unexpected(SshError::protocol(
        fmt::format("알 수 없는 호스트 키 ({}:{}, {} {})", at.host, at.port, key.type, verdict.fingerprint)));
  }
  connection_logger().info("새 호스트 키 저장 (TOFU)",
                {{"host", at.host}, {"port", at.port}, {"key_type", key.type}, {"fingerprint", verdict.fingerprint}});
  store.add_host(at.host, at.port, key.type, key.base64);
  // A failed save does not stop the connect. The store object lives only as long as this connect,
  // so the next one may find the same key unknown again.
  if (auto saved = store.save(); !saved) {
    connection_logger().warn(fmt::format("known_hosts 저장 실패: {}", saved.error()));
  }
  return {};
}

// Looks the key up under `at`, which is the target for a direct or relayed connect and the gateway
// for a jump host. The verdict is returned for Unknown as well as Trusted, so the caller of the
// connect can tell a first contact from a known key.
util::Expected<HostKeyVerifyResult, SshError> verify_host_key(Reactor& r, KnownHostsStore& store, const Endpoint& at,
                                                              bool refuse_unknown) {
  auto key = server_key(r);
  if (!key) return util::unexpected(std::move(key.error()));
  auto verdict = store.verify(at.host, at.port, key->type, key->base64);
  switch (verdict.kind) {
    case HostKeyVerifyResult::Kind::Trusted:
      connection_logger().debug("호스트 키 검증 완료", {{"host", at.host}, {"port", at.port}});
      break;
    case HostKeyVerifyResult::Kind::Unknown:
      if (auto met = meet_unknown_key(r, store, at, *key, verdict, refuse_unknown); !met) {
        return util::unexpected(std::move(met.error()));
      }
      break;
    case HostKeyVerifyResult::Kind::Mismatch:
      connection_logger().error("호스트 키 불일치! MITM 공격 가능성",
                     {{"host", at.host}, {"port", at.port}, {"stored", verdict.stored}, {"received", verdict.server}});
      // This happens before authenticate runs, so neither a password nor a key signature goes to a
      // server whose key has changed.
      r.shutdown("host key mismatch");
      return util::unexpected(SshError::host_key_mismatch(at.host, at.port, verdict.stored, verdict.server));
  }
  return verdict;
}

// ---- step 3: authentication, exactly one method, once ---------------------------

// A login libssh did not accept: `denied` when the server said no, else the protocol
// error that stopped it.
SshError login_failure(Reactor& r, int rc, SshError denied) {
  // Read before the shutdown below, which gives the connection a reason of its own.
  std::string text = r.dead() ? r.dead_reason() : session_error(r.session());
  r.shutdown("authentication failed");
  // PARTIAL means the server accepted this method but wants another one as well. Only one method
  // is tried, so that counts as a denial.
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) return denied;
  return SshError::protocol(text);
}

asio::awaitable<util::Expected<void, SshError>> password_login(std::shared_ptr<Reactor> r, std::string user,
                                                               AuthMethod auth) {
  ssh_session s = r->session();
  // Refers into `auth`, which this coroutine's frame owns. drive may repeat the call after a
  // suspension, and each repetition must pass the same user and password.
  const std::string& secret = auth.as_password()->password.expose();
  auto call = [s, &user, &secret] { return ssh_userauth_password(s, user.c_str(), secret.c_str()); };
  const int rc = co_await drive(r, call, SSH_AUTH_AGAIN);
  if (rc != SSH_AUTH_SUCCESS) co_return util::unexpected(login_failure(*r, rc, SshError::auth_failed()));
  co_return util::Expected<void, SshError>{};
}

// The key is read on its own thread, off the strand.
asio::awaitable<util::Expected<void, SshError>> key_login(std::shared_ptr<Reactor> r, std::string user, AuthMethod auth,
                                                          bool through_jump_host) {
  const KeyFileAuth& kf = *auth.as_key_file();
  auto load = load_key_off_strand(kf.path, kf.passphrase);
  // The strand stays free for the connection's other work while the file is read; this coroutine
  // then resumes on the strand, where libssh may be called again.
  auto key = co_await asio::co_spawn(key_pool(), std::move(load), asio::use_awaitable);
  if (!key) {
    r->shutdown("key load failed");
    co_return util::unexpected(SshError::key_load(fmt::format("{}: {}", kf.path, key.error())));
  }
  ssh_session s = r->session();
  // A borrowed pointer: `key` owns the object and stays in this frame until drive has finished its
  // last attempt.
  ssh_key k = key->get();
  auto call = [s, &user, k] { return ssh_userauth_publickey(s, user.c_str(), k); };
  const int rc = co_await drive(r, call, SSH_AUTH_AGAIN);
  if (rc != SSH_AUTH_SUCCESS) {
    // Prepared for a real denial only; login_failure drops it when something else stopped the
    // login.
    SshError denied = SshError::key_auth_failed(through_jump_host
                                                    ? fmt::format("게이트웨이 키 인증 실패: {}", kf.path)
                                                    : fmt::format("키 파일 '{}' 인증이 서버에서 거부되었습니다", kf.path));
    co_return util::unexpected(login_failure(*r, rc, std::move(denied)));
  }
  co_return util::Expected<void, SshError>{};
}

// Who logs in, with the method's key path already expanded.
struct Login {
  std::string username;
  AuthMethod auth;
  bool through_jump_host = false;
  Endpoint server;  // named in the log of an unknown method
};

asio::awaitable<util::Expected<void, SshError>> authenticate(std::shared_ptr<Reactor> r, Login login) {
  if (login.auth.as_password()) {
    auto password = password_login(r, std::move(login.username), std::move(login.auth));
    co_return co_await std::move(password);
  }
  // Tested before the method is moved on, because key_login dereferences as_key_file() without a
  // check of its own.
  if (!login.auth.as_key_file()) {
    connection_logger().error("알 수 없는 인증 방법", {{"host", login.server.host}, {"port", login.server.port}});
    r->shutdown("unknown authentication method");
    co_return util::unexpected(SshError::protocol("internal error: unknown authentication method"));
  }
  auto key = key_login(r, std::move(login.username), std::move(login.auth), login.through_jump_host);
  co_return co_await std::move(key);
}

// ---- step 4: the interactive channel: PTY, then shell or the inner ssh line ------

asio::awaitable<util::Expected<SshChannel, SshError>> open_terminal(std::shared_ptr<Reactor> r, uint32_t cols_in,
                                                                    uint32_t rows_in,
                                                                    std::optional<std::string> inner_line) {
  ssh_session s = r->session();
  ssh_channel ch = ssh_channel_new(s);
  if (!ch) {
    std::string text = session_error(s);
    r->shutdown(text);
    co_return util::unexpected(SshError::protocol(text));
  }
  auto st = r->adopt_channel(ch, false);
  // Wrapped at once, so an early return below drops `shell` and thereby closes the channel.
  SshChannel shell(r, st);
  // Shuts down the whole connection and not just the channel, because a connect without its
  // terminal is not handed out. open_channel_impl differs: there a failed channel leaves the
  // connection up.
  auto fail_channel = [&]() -> SshError {
    std::string text = r->dead() ? r->dead_reason() : session_error(s);
    r->shutdown(text);
    return SshError::protocol(text);
  };
  int crc = co_await drive(r, [ch] { return ssh_channel_open_session(ch); }, SSH_AGAIN);
  if (crc != SSH_OK) co_return util::unexpected(fail_channel());
  const int cols = static_cast<int>(cols_in);
  const int rows = static_cast<int>(rows_in);
  // The PTY must be requested after the channel is open and before the shell or command starts, or
  // the program would start without a terminal.
  crc = co_await drive(
      r, [ch, cols, rows] { return ssh_channel_request_pty_size(ch, "xterm-256color", cols, rows); }, SSH_AGAIN);
  if (crc != SSH_OK) co_return util::unexpected(fail_channel());
  if (inner_line) {
    // The reference points into the coroutine's own parameter, so it stays valid for every retry
    // in drive.
    const std::string& line = *inner_line;
    crc = co_await drive(r, [ch, &line] { return ssh_channel_request_exec(ch, line.c_str()); }, SSH_AGAIN);
  } else {
    crc = co_await drive(r, [ch] { return ssh_channel_request_shell(ch); }, SSH_AGAIN);
  }
  if (crc != SSH_OK) co_return util::unexpected(fail_channel());
  co_return shell;
}

// The login's limit: when it passes, the connection is shut down (every step waiting on
// the server then ends) and the connect reports Timeout.
class LoginDeadline {
 public:
  // The handler holds the reactor weakly, so a pending timer does not prolong the connection, and
  // shares the flag, so it can write it even after this object is gone.
  LoginDeadline(const std::shared_ptr<Reactor>& r, std::chrono::milliseconds limit)
      : timer_(r->strand(), limit), expired_(std::make_shared<bool>(false)) {
    std::weak_ptr<Reactor> weak = r;
    timer_.async_wait([weak, expired = expired_](const boost::system::error_code& ec) {
      if (ec) return;
      *expired = true;
      if (auto reactor = weak.lock()) reactor->shutdown("login timed out");
    });
  }
  ~LoginDeadline() { timer_.cancel(); }
  LoginDeadline(const LoginDeadline&) = delete;
  LoginDeadline& operator=(const LoginDeadline&) = delete;
  // A shutdown makes the waiting step fail like any other error. This flag is what lets the caller
  // report Timeout instead of that error.
  bool expired() const { return *expired_; }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> expired_;
};

}  // namespace

// The order carries meaning: the host key is settled before any credential is used, and the login
// is accepted before a channel is opened. Errors from the handshake and the host-key check are
// returned as they are; those after them are replaced by Timeout when the login limit has passed.
asio::awaitable<SshConnection::Result> ConnectImpl::run(std::shared_ptr<Reactor> r, ConnectRoute route,
                                                        ConnectOptions options) {
  // Loaded anew for each connect, so entries that another connect has saved by now are seen.
  auto store = KnownHostsStore::load_from(options.known_hosts_path ? *options.known_hosts_path
                                                                   : KnownHostsStore::default_path());
  if (!r->session()) co_return util::unexpected(SshError::protocol("libssh session could not be created"));

  Dial dial{route.dial, route.refused, route.username};
  auto shaking = handshake(r, std::move(dial), options.handshake_limit);
  if (auto shaken = co_await std::move(shaking); !shaken) co_return util::unexpected(std::move(shaken.error()));
  auto verdict = verify_host_key(*r, store, route.key, options.refuse_unknown_host_key);
  if (!verdict) co_return util::unexpected(std::move(verdict.error()));
  // Starts after the host-key check, so this limit is separate from the handshake's. It covers
  // both the login and the opening of the terminal and ends when `run` returns.
  LoginDeadline deadline(r, options.login_limit);
  Login login{route.username, route.auth.expand_tilde(), route.through_jump_host(), route.key};
  auto logging_in = authenticate(r, std::move(login));
  if (auto logged_in = co_await std::move(logging_in); !logged_in) {
    if (deadline.expired()) co_return util::unexpected(SshError::timeout());
    co_return util::unexpected(std::move(logged_in.error()));
  }
  auto opening = open_terminal(r, route.cols, route.rows, route.inner_line);
  auto shell = co_await std::move(opening);
  if (!shell) {
    if (deadline.expired()) co_return util::unexpected(SshError::timeout());
    co_return util::unexpected(std::move(shell.error()));
  }
  // Even if the last step succeeded, an expired limit means the timer has already shut the
  // connection down, so it must not be returned as a success.
  if (deadline.expired()) co_return util::unexpected(SshError::timeout());

  // Filled in only now, since the steps above do not read these fields. Global requests use
  // command_limit later, and SshConnection's getters return the limits.
  r->jump_host = route.through_jump_host();
  r->command_limit = options.command_limit;
  r->read_limit = options.read_limit;
  r->command_output_limit = options.command_output_limit;
  SshConnection::Connected out{SshConnection(r, std::move(*shell)), std::move(*verdict)};
  co_return out;
}

// The caller's executor becomes the one beneath the reactor's strand. `run` is spawned on that
// strand, and the caller resumes on its own executor with the result.
asio::awaitable<SshConnection::Result> ConnectImpl::start(ConnectRoute route, ConnectOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto r = std::make_shared<Reactor>(ex);
  auto op = run(r, std::move(route), std::move(options));
  co_return co_await asio::co_spawn(r->strand(), std::move(op), asio::use_awaitable);
}

asio::awaitable<SshConnection::Result> connect_with_plan(ConnectPlan plan, ConnectOptions options) {
  // A plan without a usable login or inner line fails here, before a reactor or a socket exists.
  auto route = route_of(std::move(plan));
  if (!route) co_return util::unexpected(std::move(route.error()));
  auto connecting = ConnectImpl::start(std::move(*route), std::move(options));
  co_return co_await std::move(connecting);
}

// ---- an established connection -------------------------------------------------

namespace {

SshError dead_error(const Reactor& r) {
  return SshError::protocol(r.dead_reason().empty() ? std::string("connection closed") : r.dead_reason());
}

// `kind` 0 is an exec channel and `a` its command. Any other value is a direct-tcpip channel from
// originator `b`:`port_b` to `a`:`port`.
asio::awaitable<util::Expected<SshChannel, SshError>> open_channel_impl(std::shared_ptr<Reactor> r, int kind,
                                                                        std::string a, uint16_t port, std::string b,
                                                                        uint16_t port_b, bool keep_stderr) {
  if (r->dead()) co_return util::unexpected(dead_error(*r));
  // Checked before a channel is allocated; a command of exactly kCommandLineBytes still passes.
  if (kind == 0 && a.size() > peer::kCommandLineBytes) {
    co_return util::unexpected(
        SshError::over_limit(peer::Bound::CommandLineBytes,
                             fmt::format("원격 명령이 너무 깁니다 ({} 바이트, 최대 {} 바이트)", a.size(), peer::kCommandLineBytes)));
  }
  ssh_session s = r->session();
  ssh_channel ch = ssh_channel_new(s);
  if (!ch) co_return util::unexpected(SshError::protocol(session_error(s)));
  auto st = r->adopt_channel(ch, keep_stderr);
  st->exec = kind == 0;
  // Owns the channel from here on, so a failed open or exec closes it when this coroutine ends.
  SshChannel channel(r, st);
  int rc;
  if (kind == 0) {
    rc = co_await drive(r, [ch] { return ssh_channel_open_session(ch); }, SSH_AGAIN);
    // The exec request needs an open channel, so it is sent only after the open has succeeded;
    // otherwise the open's code is what gets reported.
    if (rc == SSH_OK) {
      const std::string& cmd = a;
      rc = co_await drive(r, [ch, &cmd] { return ssh_channel_request_exec(ch, cmd.c_str()); }, SSH_AGAIN);
    }
  } else {
    const std::string& host = a;
    const std::string& orig = b;
    rc = co_await drive(
        r, [ch, &host, port, &orig, port_b] { return ssh_channel_open_forward(ch, host.c_str(), port, orig.c_str(), port_b); },
        SSH_AGAIN);
  }
  // Only this channel has failed; unless the connection is dead, its other channels go on.
  if (rc != SSH_OK) co_return util::unexpected(r->dead() ? dead_error(*r) : SshError::protocol(session_error(s)));
  co_return channel;
}

// Waits as a coroutine, without blocking the strand. Nothing suspends between the last test of the
// flag and setting it, so only one waiter gets the turn. A dead connection also ends the wait,
// which is why the caller must test dead() afterwards.
asio::awaitable<void> acquire_global(std::shared_ptr<Reactor> r) {
  while (r->global_busy && !r->dead()) co_await Reactor::wait_change(r);
  r->global_busy = true;
}

// The kick wakes the coroutines parked in acquire_global so that they test the flag again.
void release_global(Reactor& r) {
  r.global_busy = false;
  r.kick();
}

// Runs one global request ("tcpip-forward", "cancel-tcpip-forward") alone on the
// connection, within the command limit: libssh's return code, or the error (the
// connection is dead, or the server did not answer in time).
//
// Answers come in the order of the requests, and libssh would take the late answer to
// one that timed out for the next one's; so after a time-out the connection makes no
// further global request.
template <class F>
asio::awaitable<util::Expected<int, SshError>> global_request(std::shared_ptr<Reactor> r, F call) {
  co_await acquire_global(r);
  // Tested after the turn has been obtained, because the connection may have died or a request
  // gone unanswered during the wait. The turn is given back on this path too, or later waiters
  // would stay parked.
  if (r->dead() || r->global_unanswered) {
    release_global(*r);
    co_return util::unexpected(r->dead() ? dead_error(*r) : SshError::timeout());
  }
  // The limit covers the request alone and not the wait for the turn, so a caller queued behind a
  // slow request can take longer than command_limit in total.
  auto asking = util::with_timeout(r->command_limit, drive(r, call, SSH_AGAIN));
  auto rc = co_await std::move(asking);
  // Set before the turn is released, so the next waiter already finds it and makes no request.
  if (!rc) r->global_unanswered = true;
  release_global(*r);
  // Comes before the time-out check, so the reason the connection died is reported in preference
  // to Timeout.
  if (r->dead()) co_return util::unexpected(dead_error(*r));
  if (!rc) co_return util::unexpected(SshError::timeout());
  co_return *rc;
}

// libssh takes the port a server picked for port 0 from whatever packet it read last, so
// while other output arrives it answers a stray port, or a failure for a forward the
// server did make. For 0 we pick a port ourselves and ask for it, trying another while the
// server refuses. The picks lie above Linux's default ephemeral range (32768-60999),
// where ports held by outgoing connections would make many tries fail.
constexpr int kAnyPortAttempts = 16;

// Both ends are included, which gives 4536 possible ports. The generator is per thread because
// strands of different connections can run at the same time on different threads.
uint16_t pick_dynamic_port() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<uint16_t>(61000, 65535)(rng);
}

asio::awaitable<util::Expected<uint16_t, SshError>> listen_impl(std::shared_ptr<Reactor> r, std::string address,
                                                                uint16_t port) {
  // A fixed port gets one try, since another port would not be what the caller asked for.
  const int attempts = port == 0 ? kAnyPortAttempts : 1;
  for (int attempt = 1;; ++attempt) {
    const uint16_t asked = port == 0 ? pick_dynamic_port() : port;
    ssh_session s = r->session();
    const std::string& addr = address;
    // The last argument would receive the port the server bound; `asked` is never 0, so it is
    // known already.
    const auto rc = co_await global_request(
        r, [s, &addr, asked] { return ssh_channel_listen_forward(s, addr.c_str(), asked, nullptr); });
    // A time-out or a dead connection ends the search at once; another port would not help.
    if (!rc) co_return util::unexpected(rc.error());
    if (*rc == SSH_OK) {
      ++r->active_forwards;
      // For a request with port 0 this is how the caller learns the port, which it needs for
      // cancelling the forward.
      co_return asked;
    }
    // Only a refusal by the server is worth another port. With port 0, refusals 1 to 15 lead to a
    // new pick and the 16th is returned; with a fixed port the first one is.
    if (attempt >= attempts || ssh_get_error_code(s) != SSH_REQUEST_DENIED) {
      co_return util::unexpected(SshError::protocol(session_error(s)));
    }
  }
}

// Needs the port that was really granted: for a forward requested with port 0 that is the one
// listen_impl returned, not 0.
asio::awaitable<util::Expected<void, SshError>> cancel_impl(std::shared_ptr<Reactor> r, std::string address,
                                                            uint16_t port) {
  ssh_session s = r->session();
  const std::string& addr = address;
  const auto rc =
      co_await global_request(r, [s, &addr, port] { return ssh_channel_cancel_forward(s, addr.c_str(), port); });
  if (!rc) co_return util::unexpected(rc.error());
  if (*rc != SSH_OK) co_return util::unexpected(SshError::protocol(session_error(s)));
  // Counted down only once the server has confirmed. The test keeps the count from going below
  // zero when a cancel matches no counted forward.
  if (r->active_forwards > 0) --r->active_forwards;
  co_return util::Expected<void, SshError>{};
}

asio::awaitable<util::Expected<ForwardedChannel, SshError>> accept_impl(std::shared_ptr<Reactor> r) {
  for (;;) {
    // Checked on each pass before the queue is touched, so a cancelled accept takes no channel out
    // of it.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    // Looked at before dead(), so a channel still in the queue is handed out before the
    // connection's error is reported.
    if (!r->forwarded.empty()) {
      auto p = std::move(r->forwarded.front());
      r->forwarded.pop_front();
      // The new SshChannel takes over the state, so dropping the result closes the forwarded
      // channel.
      ForwardedChannel out{SshChannel(r, std::move(p.state)), std::move(p.address), p.port, std::move(p.originator),
                           p.originator_port};
      co_return out;
    }
    if (r->dead()) co_return util::unexpected(dead_error(*r));
    co_await Reactor::wait_change(r);
  }
}

// The coroutine form, which close() can spawn and await; close_on_strand is the plain form for
// posted handlers.
asio::awaitable<void> close_connection_impl(std::shared_ptr<Reactor> r) {
  r->shutdown("closed");
  co_return;
}

void close_on_strand(std::shared_ptr<Reactor> r) { r->shutdown("closed"); }

}  // namespace

SshConnection::SshConnection(std::shared_ptr<Reactor> reactor, SshChannel shell)
    : reactor_(std::move(reactor)), shell_(std::move(shell)) {}

// The connection held so far is shut down later, on its own strand, since this function may run on
// any thread and cannot wait. The handler's copy of the pointer keeps that reactor alive until
// then. Self-assignment is left out, as it would close the connection.
SshConnection& SshConnection::operator=(SshConnection&& other) noexcept {
  if (this != &other) {
    if (reactor_) {
      auto r = reactor_;
      asio::post(r->strand(), [r] { close_on_strand(r); });
    }
    shell_ = std::move(other.shell_);
    reactor_ = std::move(other.reactor_);
  }
  return *this;
}

SshConnection::~SshConnection() {
  // Empty after a move, when there is nothing left to close.
  if (!reactor_) return;
  // Dropped ahead of the shutdown, so the terminal channel's release is started before the
  // connection's end is queued.
  shell_ = SshChannel();
  auto r = std::move(reactor_);
  // Taken beforehand because the arguments of post may be evaluated in any order: the capture
  // could move `r` away before r->strand() is read.
  Reactor* raw = r.get();
  asio::post(raw->strand(), [r = std::move(r)] { close_on_strand(r); });
}

// The operation receives its own reference to the reactor, so the reactor stays alive until the
// operation ends. The zeros and the empty string fill parameters that an exec channel does not
// read.
asio::awaitable<util::Expected<SshChannel, SshError>> SshConnection::open_exec(std::string command, bool keep_stderr) {
  auto op = open_channel_impl(reactor_, 0, std::move(command), 0, std::string(), 0, keep_stderr);
  co_return co_await asio::co_spawn(reactor_->strand(), std::move(op), asio::use_awaitable);
}

asio::awaitable<util::Expected<SshChannel, SshError>> SshConnection::open_direct_tcpip(std::string host, uint16_t port,
                                                                                       std::string originator_host,
                                                                                       uint16_t originator_port) {
  // keep_stderr is false: a forwarded TCP stream has no standard error.
  auto op = open_channel_impl(reactor_, 1, std::move(host), port, std::move(originator_host), originator_port, false);
  co_return co_await asio::co_spawn(reactor_->strand(), std::move(op), asio::use_awaitable);
}

asio::awaitable<util::Expected<uint16_t, SshError>> SshConnection::request_remote_forward(std::string address,
                                                                                          uint16_t port) {
  auto op = listen_impl(reactor_, std::move(address), port);
  co_return co_await asio::co_spawn(reactor_->strand(), std::move(op), asio::use_awaitable);
}

asio::awaitable<util::Expected<void, SshError>> SshConnection::cancel_remote_forward(std::string address,
                                                                                     uint16_t port) {
  auto op = cancel_impl(reactor_, std::move(address), port);
  co_return co_await asio::co_spawn(reactor_->strand(), std::move(op), asio::use_awaitable);
}

asio::awaitable<util::Expected<ForwardedChannel, SshError>> SshConnection::accept_forwarded() {
  co_return co_await forwarded_channels().accept();
}

asio::awaitable<util::Expected<ForwardedChannel, SshError>> ForwardedChannels::accept() const {
  if (!reactor_) co_return util::unexpected(SshError::protocol("connection closed"));
  // A copy in this frame, so the wait no longer depends on the ForwardedChannels object after this
  // point.
  auto r = reactor_;
  auto op = accept_impl(r);
  co_return co_await asio::co_spawn(r->strand(), std::move(op), asio::use_awaitable);
}

bool SshConnection::through_jump_host() const { return reactor_ && reactor_->jump_host; }

// Gives false for a moved-from object, as through_jump_host does, instead of dereferencing the
// empty pointer.
bool SshConnection::is_connected() const { return reactor_ && reactor_->connected(); }

// Returns once the shutdown has run on the strand, unlike the destructor, which only queues it. On
// a moved-from object it does nothing.
asio::awaitable<void> SshConnection::close() {
  if (!reactor_) co_return;
  auto op = close_connection_impl(reactor_);
  co_await asio::co_spawn(reactor_->strand(), std::move(op), asio::use_awaitable);
}

// The executor beneath the strand, which is the one the connect was started on. This getter and
// those below dereference reactor_ and so need an object that has not been moved from.
asio::any_io_executor SshConnection::get_executor() const { return reactor_->strand().get_inner_executor(); }

asio::any_io_executor SshConnection::strand_executor() const { return reactor_->strand(); }

std::chrono::milliseconds SshConnection::command_limit() const { return reactor_->command_limit; }

std::chrono::milliseconds SshConnection::read_limit() const { return reactor_->read_limit; }

std::uint64_t SshConnection::command_output_limit() const { return reactor_->command_output_limit; }

}  // namespace quorvel::core::ssh
