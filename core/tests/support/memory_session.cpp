/*
 * Stands in for a remote shell in memory: each connection is a channel whose output comes from the
 * link's answers to what is written. A connector call waits in next_attempt() for the gate and a
 * scripted outcome, then connect() builds a Connection shared by the link and its MemoryTransport.
 * Writes, resizes and output chunks draw numbers from one counter in take_fault(), so a test can
 * fail a chosen operation. What happened goes into one log, with the connection's number in each
 * entry. The link's mutex and a connection's mutex are never held together.
 */
#include "support/memory_session.hpp"

#include "util/channel.hpp"
#include "util/timeout.hpp"

#include <chrono>
#include <utility>

namespace quorvel::test {

namespace asio = boost::asio;
using core::session::OutputChunk;
using core::session::SessionTransport;
using core::session::TransportOutput;
namespace util = core::util;

constexpr std::size_t kOutputChunks = 64;

// Shared by the transport, which writes and closes, and the link, which can drop it from outside.
// A present tx means the output is still open; ended and lost are set in the same locked step that
// removes it.
struct MemoryLink::Connection {
  int number = 0;
  std::mutex m;
  std::optional<util::Sender<OutputChunk>> tx;  // none once the output ended
  std::optional<TransportOutput> ended;
  bool lost = false;

  // False when the output had ended already.
  bool end(TransportOutput why, bool lost_now) {
    std::lock_guard lk(m);
    // The first end wins: a close after the shell's exit keeps Exited as the reason and leaves
    // lost as it was.
    if (!tx) return false;
    tx.reset();
    ended = std::move(why);
    lost = lost_now;
    return true;
  }
  bool is_lost() {
    std::lock_guard lk(m);
    return lost;
  }
  // Hands out a copy, so the caller can await a send without holding the mutex.
  std::optional<util::Sender<OutputChunk>> sender() {
    std::lock_guard lk(m);
    return tx;
  }
};

namespace {

OutputChunk bytes_of(const std::string& s) { return OutputChunk(s.begin(), s.end()); }

class MemoryTransport final : public core::session::PluggedTransport {
 public:
  MemoryTransport(std::shared_ptr<MemoryLink> link, std::shared_ptr<MemoryLink::Connection> conn,
                  util::Receiver<OutputChunk> rx)
      : link_(std::move(link)), conn_(std::move(conn)), rx_(std::move(rx)) {}

  util::Receiver<OutputChunk>& output() override { return rx_; }

  asio::awaitable<util::Expected<void>> write(std::vector<std::uint8_t> data) override {
    // Asked before the lost check, so a write on a lost connection uses up an operation number as
    // well.
    if (link_->take_fault("write")) co_return util::unexpected(std::string(kInjectedFailure));
    if (conn_->is_lost()) co_return util::unexpected(std::string(kConnectionLost));
    const std::string text(data.begin(), data.end());
    // Input "ls" on connection 2 is logged as "w2:ls".
    link_->record("w" + std::to_string(conn_->number) + ":" + text);
    MemoryLink::Answer a = link_->answer(text);
    for (const auto& chunk : a.output) {
      // Output is the far side's: a lost chunk ends the connection, not this write.
      if (link_->take_fault("output")) {
        link_->drop();
        co_return util::Expected<void>{};
      }
      // Fetched again for each chunk, since the connection may have been dropped while the
      // previous send was suspended. The write still succeeds then, because its input had been
      // taken.
      auto tx = conn_->sender();
      if (!tx) co_return util::Expected<void>{};
      auto sending = tx->send(bytes_of(chunk));
      auto sent = co_await std::move(sending);
      if (!sent) co_return util::Expected<void>{};
    }
    // Comes after all the output, so the last chunks are sent before the sender goes. Lost stays
    // false, so later writes are still recorded and answered.
    if (a.exit) (void)conn_->end(TransportOutput{TransportOutput::Exited{*a.exit}}, false);
    co_return util::Expected<void>{};
  }

  asio::awaitable<util::Expected<void>> resize(uint32_t cols, uint32_t rows) override {
    if (link_->take_fault("resize")) co_return util::unexpected(std::string(kInjectedFailure));
    if (conn_->is_lost()) co_return util::unexpected(std::string(kConnectionLost));
    link_->record("r" + std::to_string(conn_->number) + ":" + std::to_string(cols) + "x" + std::to_string(rows));
    co_return util::Expected<void>{};
  }

  asio::awaitable<TransportOutput> output_ended() override {
    std::lock_guard lk(conn_->m);
    co_return conn_->ended.value_or(TransportOutput{TransportOutput::Closed{}});
  }

  asio::awaitable<void> close() override {
    link_->record("c" + std::to_string(conn_->number));
    (void)conn_->end(TransportOutput{TransportOutput::Closed{}}, true);
    co_return;
  }

 private:
  std::shared_ptr<MemoryLink> link_;
  std::shared_ptr<MemoryLink::Connection> conn_;
  util::Receiver<OutputChunk> rx_;
};

// The shared_ptr parameter keeps the link alive while the attempt waits at the gate.
asio::awaitable<util::Expected<SessionTransport>> memory_attempt(std::shared_ptr<MemoryLink> link) {
  auto outcome = co_await link->next_attempt();
  if (outcome) co_return util::unexpected(std::move(*outcome));
  co_return link->connect();
}

}  // namespace

MemoryLink::MemoryLink(asio::any_io_executor ex, std::string greeting, Shell shell)
    : ex_(std::move(ex)), greeting_(std::move(greeting)), shell_(std::move(shell)) {}

// connect() and connector() use shared_from_this(), which needs a link owned by a shared_ptr from
// the start.
std::shared_ptr<MemoryLink> MemoryLink::make(asio::any_io_executor ex, std::string greeting, Shell shell) {
  return std::shared_ptr<MemoryLink>(new MemoryLink(std::move(ex), std::move(greeting), std::move(shell)));
}

SessionTransport MemoryLink::connect() {
  auto conn = std::make_shared<Connection>();
  auto [tx, rx] = util::make_channel<OutputChunk>(ex_, kOutputChunks);
  conn->tx = std::move(tx);
  {
    std::lock_guard lk(m_);
    conn->number = ++connections_;
    current_ = conn;
  }
  SessionTransport t(std::make_unique<MemoryTransport>(shared_from_this(), conn, std::move(rx)));
  // A greeting counts as one output operation, an empty one as none; this shifts the numbers that
  // fail_at() refers to.
  if (!greeting_.empty()) {
    if (take_fault("output")) {
      // The caller still gets a transport, but one whose output has already ended and whose writes
      // report a lost connection.
      drop();
    } else {
      (void)conn->sender()->try_send(bytes_of(greeting_));
    }
  }
  return t;
}

core::session::TransportConnector MemoryLink::connector() {
  return [link = shared_from_this()](core::ssh::ConnectPlan, core::ssh::ConnectOptions) {
    return memory_attempt(link);
  };
}

void MemoryLink::script_attempts(std::vector<std::optional<std::string>> outcomes) {
  std::lock_guard lk(m_);
  // Replaces what is left of an earlier script. With "refused" and then none, the first attempt
  // fails with that text and the second connects.
  outcomes_.assign(outcomes.begin(), outcomes.end());
}

void MemoryLink::close_gate() {
  std::lock_guard lk(m_);
  gate_open_ = false;
}

void MemoryLink::open_gate() {
  std::lock_guard lk(m_);
  gate_open_ = true;
}

asio::awaitable<std::optional<std::string>> MemoryLink::next_attempt() {
  {
    std::lock_guard lk(m_);
    // Counted before the gate, so a test can see that an attempt has arrived while it is still
    // held.
    ++attempts_;
  }
  for (;;) {
    {
      // The lock ends with this block, before the sleep: a coroutine may resume on another thread,
      // and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lk(m_);
      if (gate_open_) break;
    }
    co_await util::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lk(m_);
  // Once the script is used up, every further attempt connects.
  if (outcomes_.empty()) co_return std::nullopt;
  auto o = std::move(outcomes_.front());
  outcomes_.pop_front();
  co_return o;
}

void MemoryLink::fail_at(int n) {
  std::lock_guard lk(m_);
  fail_at_ = n;
}

bool MemoryLink::take_fault(const char* what) {
  std::lock_guard lk(m_);
  // The counter moves on every call, whether or not it matches, so one setting fails at most one
  // operation. fail_at() does not reset it: n is compared with the link's running count.
  if (ops_++ != fail_at_) return false;
  failed_ = what;
  return true;
}

void MemoryLink::drop() {
  std::shared_ptr<Connection> conn = current();
  if (!conn) return;
  // Logs "d" only if this call ended the output, so dropping twice, or after an exit, adds no
  // entry.
  if (conn->end(TransportOutput{TransportOutput::Closed{}}, true)) record("d" + std::to_string(conn->number));
}

void MemoryLink::record(std::string entry) {
  std::lock_guard lk(m_);
  log_.push_back(std::move(entry));
}

std::shared_ptr<MemoryLink::Connection> MemoryLink::current() const {
  std::lock_guard lk(m_);
  return current_;
}

std::vector<std::string> MemoryLink::log() const {
  std::lock_guard lk(m_);
  return log_;
}

std::string MemoryLink::failed_operation() const {
  std::lock_guard lk(m_);
  return failed_;
}

int MemoryLink::connections() const {
  std::lock_guard lk(m_);
  return connections_;
}

int MemoryLink::attempts() const {
  std::lock_guard lk(m_);
  return attempts_;
}

}  // namespace quorvel::test
