/*
 * Keeps the stored tokens of each sign-in provider in step with its connects, disconnects and
 * refreshes, and lists the built-in server configurations. A caller asking for a token gets the
 * stored one while it is fresh; otherwise the first such caller refreshes it and the others wait
 * for that result. File changes happen under a per-provider async lock, but sign-in, refresh and
 * revocation requests run without it. A generation counter bridges that gap: a refresh compares it
 * before saving and gives way if a connect or disconnect came in between.
 */
#include "oauth/manager.hpp"

#include "oauth/google.hpp"
#include "util/blocking.hpp"
#include "util/log.hpp"
#include "util/async_mutex.hpp"
#include "util/oneshot.hpp"

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <optional>

namespace quorvel::core::oauth {
namespace {

namespace asio = boost::asio;

util::log::Logger& manager_log() { return util::log::Logger::get("quorvel_core::oauth"); }

// The handler id goes into the transport and is separate from the server id: "gmail-builtin" is
// the server, "gmail" its handler.
mcp::types::McpServerConfig builtin_config(std::string id, std::string name, std::string handler_id,
                                           bool auto_start) {
  mcp::types::McpServerConfig c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.transport = mcp::types::BuiltinTransport{std::move(handler_id)};
  c.autoStart = auto_start;
  return c;
}

}  // namespace

// The token-file state of one provider. `lock` guards the file steps and `generation`;
// `flight` (under `flight_mu`) is the refresh under way that due calls join.
struct OAuthManager::TokenState {
  // One sender for each call that waits on the leader. The list is touched only under `flight_mu`,
  // and a sender destroyed unsent ends its receiver's wait with an error.
  struct Flight {
    std::vector<util::OneshotSender<OAuthResult<std::string>>> waiters;
  };
  // An async mutex because it stays held across `co_await` while files are written; waiting for it
  // suspends the coroutine instead of blocking a thread.
  util::AsyncMutex lock;
  // Bumped by every save and removal: a refresh that finds it changed is stale.
  std::uint64_t generation = 0;
  // A plain mutex is enough here, as no coroutine suspends while holding it.
  std::mutex flight_mu;
  std::shared_ptr<Flight> flight;
};

// Each provider is entered in both maps under the same id. The other methods rely on this: once
// `provider` finds an id, `token_states_.at` cannot throw for it.
OAuthManager::OAuthManager(const std::filesystem::path& data_dir, OAuthOptions options)
    : options_(std::move(options)), store_(data_dir / "oauth") {
  auto google = std::make_unique<GoogleOAuthProvider>(options_.google);
  std::string id(google->id());
  token_states_.emplace(id, std::make_unique<TokenState>());
  providers_.emplace(std::move(id), std::move(google));
}

// Defined here because destroying the map of TokenState pointers needs the complete type, which
// exists only in this source file.
OAuthManager::~OAuthManager() = default;

// The same clock the Google provider uses for `expires_at`; with two different clocks, `due` would
// compare unrelated times.
std::uint64_t OAuthManager::now() const { return options_.google.now ? options_.google.now() : unix_now(); }

// True from `kRefreshMargin` before the expiry onwards, so a token is renewed before it lapses;
// the sum is capped to keep it from wrapping. Tokens without a refresh token are never due, since
// nothing could renew them, and are handed out as stored.
bool OAuthManager::due(const OAuthTokens& t) const {
  const std::uint64_t n = now();
  const std::uint64_t limit =
      n > std::numeric_limits<std::uint64_t>::max() - kRefreshMargin ? std::numeric_limits<std::uint64_t>::max() : n + kRefreshMargin;
  return limit >= t.expires_at && !t.refresh_token.empty();
}

// Folds the store's two negative cases into storage errors: a failed read keeps its own text, and
// an absent record tells the user to connect first.
OAuthResult<OAuthTokens> OAuthManager::load_stored(const std::string& provider_id) const {
  auto tokens = store_.load(provider_id);
  if (!tokens) return util::unexpected(OAuthError::storage(std::move(tokens.error())));
  if (!*tokens) return util::unexpected(OAuthError::storage(fmt::format("{} 토큰이 없습니다. 먼저 연결하세요.", provider_id)));
  return std::move(**tokens);
}

// Best effort: both results are dropped, and a failure on the access token does not stop the
// attempt on the refresh token. The tokens are taken by value, so they outlast the caller's copy
// across the suspensions.
asio::awaitable<void> OAuthManager::revoke_all(const OAuthProvider* provider, OAuthTokens tokens) {
  auto revoke_access = provider->revoke(tokens.access_token);
  (void)co_await std::move(revoke_access);
  if (!tokens.refresh_token.empty()) {
    auto revoke_refresh = provider->revoke(tokens.refresh_token);
    (void)co_await std::move(revoke_refresh);
  }
}

// Either everything is stored or nothing stays: when a file step fails, the new tokens are revoked
// and the error is returned. A failed sign-in ends before the lock and leaves an existing
// connection untouched.
asio::awaitable<OAuthResult<OAuthTokens>> OAuthManager::connect(std::string provider_id) {
  const OAuthProvider* p = provider(provider_id);
  if (!p) co_return util::unexpected(OAuthError::provider_not_found(provider_id));
  // The user signs in with no lock held.
  auto sign_in = p->authorize();
  auto tokens = co_await std::move(sign_in);
  if (!tokens) co_return util::unexpected(std::move(tokens.error()));
  TokenState& state = *token_states_.at(provider_id);
  auto lock = state.lock.lock();
  auto guard = co_await std::move(lock);
  // The job gets its own copy of the tokens, because the originals are still needed afterwards for
  // the revocation or the return value.
  auto write = [this, provider_id, t = *tokens]() -> OAuthResult<void> {
    if (auto saved = store_.save(provider_id, t); !saved) return util::unexpected(OAuthError::storage(saved.error()));
    if (provider_id != "google") return {};
    // A provider of its own, so the Gmail client file gets the client settings as they are now.
    GoogleOAuthProvider fresh(options_.google);
    // The client file comes first, and the token file is tried only if that worked; `gmail` then
    // holds the first failure of the two.
    auto gmail = fresh.setup_gmail_mcp_credentials();
    if (gmail) gmail = GoogleOAuthProvider::write_gmail_mcp_tokens(t);
    if (!gmail) {
      // Not connected after all: no token file that would start the Google servers later.
      (void)store_.remove(provider_id);
      return util::unexpected(std::move(gmail.error()));
    }
    return {};
  };
  auto write_op = util::run_blocking(std::move(write));
  auto written = co_await std::move(write_op);
  // Counts even when the write failed, since the job may have saved and removed the file by then.
  // A refresh that started from the earlier content must not save over it.
  ++state.generation;
  // Released before any revocation, so a slow provider does not keep other calls from the token
  // files.
  guard.unlock();
  if (!written) {
    // Tokens nobody keeps must not stay valid at the provider.
    auto revoke = revoke_all(p, *tokens);
    co_await std::move(revoke);
    co_return util::unexpected(std::move(written.error()));
  }
  manager_log().info(fmt::format("OAuth 연결 완료: {} ({})", p->display_name(), tokens->email.value_or("unknown")));
  co_return std::move(*tokens);
}

// Reads and removes the tokens in one locked step, then revokes what it read. The read has to come
// first, as the file holds the only copy the revocation can use.
asio::awaitable<OAuthResult<void>> OAuthManager::disconnect(std::string provider_id) {
  const OAuthProvider* p = provider(provider_id);
  if (!p) co_return util::unexpected(OAuthError::provider_not_found(provider_id));
  TokenState& state = *token_states_.at(provider_id);
  auto lock = state.lock.lock();
  auto guard = co_await std::move(lock);
  // The two results are independent: tokens may have been read although the removal failed.
  // `removed` starts out as success.
  struct Taken {
    std::optional<OAuthTokens> tokens;
    OAuthResult<void> removed;
  };
  auto take = [this, provider_id]() -> Taken {
    Taken out;
    // No file, or one that cannot be read: nothing to revoke.
    if (auto loaded = store_.load(provider_id); loaded && *loaded) out.tokens = std::move(**loaded);
    // On this early return `out` already carries the tokens, so they are still revoked although
    // their file stays.
    if (auto removed = store_.remove(provider_id); !removed) {
      out.removed = util::unexpected(OAuthError::storage(removed.error()));
      return out;
    }
    if (provider_id == "google") {
      if (auto dir = gmail_mcp_dir()) {
        std::error_code ec;
        // Only the Gmail token file goes; the client file stays, as it holds no account's tokens.
        // The error code is ignored, so a leftover or absent file does not fail the disconnect.
        std::filesystem::remove(*dir / kGmailTokenFile, ec);
      }
    }
    return out;
  };
  auto take_op = util::run_blocking(std::move(take));
  Taken taken = co_await std::move(take_op);
  // A refresh under way now ends stale and is dropped.
  ++state.generation;
  guard.unlock();
  // The provider is asked with no lock held: a stalled answer holds no other call.
  if (taken.tokens) {
    auto revoke = revoke_all(p, std::move(*taken.tokens));
    co_await std::move(revoke);
  }
  // Reported only now, so that a failed removal does not prevent the revocation.
  if (!taken.removed) co_return util::unexpected(std::move(taken.removed.error()));
  manager_log().info(fmt::format("OAuth 연결 해제: {}", p->display_name()));
  co_return OAuthResult<void>{};
}

// A fresh token is returned straight from the store without a lock. When it is due, the first
// caller becomes the leader and refreshes; callers arriving meanwhile join its flight, so one
// request serves them all and its error reaches them too.
asio::awaitable<OAuthResult<std::string>> OAuthManager::ensure_valid_token(std::string provider_id) {
  const OAuthProvider* p = provider(provider_id);
  if (!p) co_return util::unexpected(OAuthError::provider_not_found(provider_id));
  TokenState& state = *token_states_.at(provider_id);
  // A leader that was cancelled closes its flight; its waiters then look again.
  for (int round = 0;; ++round) {
    // Read again in every round, because after a broken flight the stored token may already have
    // been renewed.
    auto first = load_stored(provider_id);
    if (!first) co_return util::unexpected(std::move(first.error()));
    if (!due(*first)) co_return std::move(first->access_token);

    std::optional<util::OneshotReceiver<OAuthResult<std::string>>> joined;
    std::shared_ptr<TokenState::Flight> mine;
    {
      // Looking for a flight and joining or creating one happen under a single lock. Split in two,
      // two callers could both find none and both refresh.
      std::lock_guard lk(state.flight_mu);
      if (state.flight) {
        auto [tx, rx] = util::make_oneshot<OAuthResult<std::string>>();
        state.flight->waiters.push_back(std::move(tx));
        joined.emplace(std::move(rx));
      } else {
        state.flight = mine = std::make_shared<TokenState::Flight>();
      }
    }
    if (joined) {
      auto wait = joined->wait();
      auto shared = co_await std::move(wait);
      if (shared) co_return std::move(*shared);
      // An error from the wait itself means that the leader left no result. Rounds 0, 1 and 2 then
      // start over, where this caller may become the leader; round 3 gives up with that error.
      if (round < 3) continue;
      co_return util::unexpected(OAuthError::http_request(shared.error()));
    }

    // However the refresh ends, the flight ends with it.
    struct Landing {
      TokenState& state;
      std::shared_ptr<TokenState::Flight> flight;
      std::optional<OAuthResult<std::string>> result;
      // Runs on a normal return, on an exception and when a cancelled coroutine's frame is
      // destroyed, so a flight cannot outlive its leader and leave waiters hanging.
      ~Landing() {
        std::vector<util::OneshotSender<OAuthResult<std::string>>> waiters;
        {
          std::lock_guard lk(state.flight_mu);
          if (state.flight == flight) state.flight.reset();
          // The flight is closed and the waiters are taken out under the lock, so nobody can join
          // a list that has already been served. Sending happens after the unlock, as a woken
          // waiter may need `flight_mu` itself.
          waiters.swap(flight->waiters);
        }
        for (auto& w : waiters)
          if (result) (void)w.send(*result);
      }
    } landing{state, mine, std::nullopt};
    auto refresh = refresh_stored(provider_id);
    auto result = co_await std::move(refresh);
    // Set before returning, since the destructor shares only what is stored here. A failed refresh
    // counts as a result as well, so the waiters do not each repeat it.
    landing.result = result;
    co_return result;
  }
}

// Works in three parts: read under the lock, ask the provider without it, then lock again to save.
// The id must be known, which `ensure_valid_token` has checked before calling.
asio::awaitable<OAuthResult<std::string>> OAuthManager::refresh_stored(std::string provider_id) {
  const OAuthProvider* p = provider(provider_id);
  TokenState& state = *token_states_.at(provider_id);
  auto lock = state.lock.lock();
  auto guard = co_await std::move(lock);
  // Read again under the lock: another call may have refreshed, or a disconnect removed, it.
  auto stored = load_stored(provider_id);
  // Taken under the same lock as the read, so the number belongs to exactly the tokens that were
  // loaded.
  const std::uint64_t generation = state.generation;
  // From here a disconnect or connect can go ahead while the provider answers; the generation
  // check below catches that.
  guard.unlock();
  if (!stored) co_return util::unexpected(std::move(stored.error()));
  if (!due(*stored)) co_return std::move(stored->access_token);
  manager_log().info(fmt::format("OAuth 토큰 만료 임박 — 자동 갱신: {}", provider_id));
  auto refresh = p->refresh(stored->refresh_token);
  auto fresh = co_await std::move(refresh);
  if (!fresh) co_return util::unexpected(std::move(fresh.error()));

  auto relock = state.lock.lock();
  guard = co_await std::move(relock);
  // Read at generation 4, for example, and a disconnect makes it 5: saving now would bring back an
  // account the user has just removed.
  if (state.generation != generation) {
    // A disconnect or a new connect came first: what they left stands.
    auto now_stored = load_stored(provider_id);
    guard.unlock();
    if (now_stored) co_return std::move(now_stored->access_token);
    // Nothing is stored any more, so the access token just issued would belong to no connection.
    // It is revoked, and the caller gets the load error.
    auto revoke = p->revoke(fresh->access_token);
    (void)co_await std::move(revoke);
    co_return util::unexpected(std::move(now_stored.error()));
  }
  // A failed Gmail write fails this call but, unlike in `connect`, does not remove the stored
  // tokens: the account stays connected.
  auto write = [this, provider_id, t = *fresh]() -> OAuthResult<void> {
    if (auto saved = store_.save(provider_id, t); !saved) return util::unexpected(OAuthError::storage(saved.error()));
    if (provider_id == "google") return GoogleOAuthProvider::write_gmail_mcp_tokens(t);
    return {};
  };
  auto write_op = util::run_blocking(std::move(write));
  auto written = co_await std::move(write_op);
  ++state.generation;
  guard.unlock();
  if (!written) co_return util::unexpected(std::move(written.error()));
  co_return std::move(fresh->access_token);
}

std::vector<std::pair<std::string, std::string>> OAuthManager::list_providers() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [id, p] : providers_) out.emplace_back(std::string(p->id()), std::string(p->display_name()));
  return out;
}

// The pointer is owned by `providers_` and stays valid while the manager lives, as entries are
// added only in the constructor. An unknown id gives null, which callers turn into a not-found
// error.
const OAuthProvider* OAuthManager::provider(std::string_view provider_id) const {
  auto it = providers_.find(provider_id);
  return it == providers_.end() ? nullptr : it->second.get();
}

// Looks at the store alone, without network or expiry check: an expired token still counts as
// connected. An absent record is the disconnected state, not an error as in `load_stored`.
util::Expected<OAuthStatus, OAuthError> OAuthManager::status(std::string_view provider_id) const {
  if (!provider(provider_id)) return util::unexpected(OAuthError::provider_not_found(std::string(provider_id)));
  auto tokens = store_.load(provider_id);
  if (!tokens) return util::unexpected(OAuthError::storage(std::move(tokens.error())));
  if (!*tokens) return OAuthStatus::disconnected();
  return OAuthStatus::connected_with(**tokens);
}

mcp::types::McpServerConfig OAuthManager::gmail_mcp_server_config() {
  return builtin_config("gmail-builtin", "Gmail", "gmail", false);
}
mcp::types::McpServerConfig OAuthManager::calendar_mcp_server_config() {
  return builtin_config("calendar-builtin", "Google Calendar", "calendar", false);
}
mcp::types::McpServerConfig OAuthManager::drive_mcp_server_config() {
  return builtin_config("drive-builtin", "Google Drive", "drive", false);
}
// This one and the HTTP fetch server start on their own; the configurations of the account-based
// services pass `false`.
mcp::types::McpServerConfig OAuthManager::system_mcp_server_config() {
  return builtin_config("system-builtin", "System Tools", "system", true);
}
mcp::types::McpServerConfig OAuthManager::fetch_mcp_server_config() {
  return builtin_config("fetch-builtin", "HTTP Fetch", "fetch", true);
}
mcp::types::McpServerConfig OAuthManager::slack_mcp_server_config() {
  return builtin_config("slack-builtin", "Slack", "slack", false);
}
mcp::types::McpServerConfig OAuthManager::notion_mcp_server_config() {
  return builtin_config("notion-builtin", "Notion", "notion", false);
}
mcp::types::McpServerConfig OAuthManager::jira_mcp_server_config() {
  return builtin_config("jira-builtin", "Jira", "jira", false);
}
mcp::types::McpServerConfig OAuthManager::github_mcp_server_config() {
  return builtin_config("github-builtin", "GitHub", "github", false);
}

// Built anew on each call, so a caller may change its copy without affecting others.
std::vector<mcp::types::McpServerConfig> OAuthManager::builtin_server_configs() {
  return {gmail_mcp_server_config(),  calendar_mcp_server_config(), drive_mcp_server_config(),
          system_mcp_server_config(), fetch_mcp_server_config(),    slack_mcp_server_config(),
          notion_mcp_server_config(), jira_mcp_server_config(),     github_mcp_server_config()};
}

}  // namespace quorvel::core::oauth
