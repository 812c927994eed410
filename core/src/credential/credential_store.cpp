/*
 * Runs each keychain operation in two forms: an awaitable that hands a job to util::run_blocking,
 * and a blocking form that the job calls and that does the work. The blocking form turns id and
 * kind into an account name, calls the backend under the fixed service name, and turns a
 * BackendFailure into one line of user-facing text. The backend pointer is the only state, shared
 * by the store and its copies, and nothing here caches a secret.
 */
#include "credential/credential_store.hpp"

#include "util/blocking.hpp"

#include <fmt/format.h>

namespace quorvel::core::credential {
namespace {

constexpr const char* kService = "quorvel";
constexpr const char* kOpenFailed = "keyring 초기화 실패: {}";
constexpr const char* kGetFailed = "자격증명 조회 실패: {}";
constexpr const char* kStoreFailed = "자격증명 저장 실패: {}";
constexpr const char* kDeleteFailed = "자격증명 삭제 실패: {}";

// Lookup, store and clear all build the name here, so the same id and kind reach the same item:
// "p1" with passphrase gives "p1:passphrase".
std::string account_of(std::string_view id, CredentialKind kind) { return fmt::format("{}:{}", id, kind_name(kind)); }

// A failure at the open stage replaces the operation's own text: a lookup that fails there with
// "no D-Bus session bus" reads "keyring 초기화 실패: no D-Bus session bus". fmt::runtime is needed
// because the format is picked at run time; each candidate must keep exactly one {}.
std::string describe(const BackendFailure& f, const char* operation_text) {
  return fmt::format(fmt::runtime(f.stage == BackendFailure::Stage::open ? kOpenFailed : operation_text), f.text);
}

}  // namespace

// These words are part of the stored account names, so changing one would leave items saved under
// the old spelling out of reach.
std::string_view kind_name(CredentialKind kind) {
  return kind == CredentialKind::passphrase ? "passphrase" : "password";
}

CredentialStore::CredentialStore() : backend_(std::make_shared<LibsecretBackend>()) {}
// The backend must not be null: the blocking forms dereference it without a check.
CredentialStore::CredentialStore(std::shared_ptr<CredentialBackend> backend) : backend_(std::move(backend)) {}

// Not coroutines themselves: the job is made now and holds a copy of the store (which
// shares the backend) and of every argument, so the caller's objects may go away
// before the returned awaitable runs.
boost::asio::awaitable<util::Expected<std::optional<util::SecretString>>> CredentialStore::get_credential(
    std::string id, CredentialKind kind) const {
  auto job = [self = *this, id = std::move(id), kind] { return self.get_credential_blocking(id, kind); };
  return util::run_blocking(std::move(job));
}

boost::asio::awaitable<util::Expected<void>> CredentialStore::store_credential(std::string id, CredentialKind kind,
                                                                               util::SecretString secret) const {
  // The secret is moved along into the job, which hands it to the blocking form by reference, so
  // it stays valid for the whole backend call.
  auto job = [self = *this, id = std::move(id), kind, secret = std::move(secret)] {
    return self.store_credential_blocking(id, kind, secret);
  };
  return util::run_blocking(std::move(job));
}

boost::asio::awaitable<util::Expected<void>> CredentialStore::delete_credential(std::string id,
                                                                                CredentialKind kind) const {
  auto job = [self = *this, id = std::move(id), kind] { return self.delete_credential_blocking(id, kind); };
  return util::run_blocking(std::move(job));
}

boost::asio::awaitable<util::Expected<void>> CredentialStore::delete_all_credentials(std::string id) const {
  auto job = [self = *this, id = std::move(id)] { return self.delete_all_credentials_blocking(id); };
  return util::run_blocking(std::move(job));
}

util::Expected<std::optional<util::SecretString>> CredentialStore::get_credential_blocking(std::string_view id,
                                                                                            CredentialKind kind) const {
  auto r = backend_->lookup(kService, account_of(id, kind));
  if (!r) return util::unexpected(describe(r.error(), kGetFailed));
  // An empty optional passes through as success, so "nothing stored" stays distinct from a
  // failure. The move hands the secret on without another copy of it.
  return std::move(*r);
}

util::Expected<void> CredentialStore::store_credential_blocking(std::string_view id, CredentialKind kind,
                                                       const util::SecretString& secret) const {
  auto r = backend_->store(kService, account_of(id, kind), secret);
  if (!r) return util::unexpected(describe(r.error(), kStoreFailed));
  return {};
}

util::Expected<void> CredentialStore::delete_credential_blocking(std::string_view id, CredentialKind kind) const {
  auto r = backend_->clear(kService, account_of(id, kind));
  if (!r) return util::unexpected(describe(r.error(), kDeleteFailed));
  return {};
}

util::Expected<void> CredentialStore::delete_all_credentials_blocking(std::string_view id) const {
  // After a failure the caller can simply call again from the start, since clearing an item that
  // is already gone succeeds.
  if (auto r = delete_credential_blocking(id, CredentialKind::password); !r) return r;
  return delete_credential_blocking(id, CredentialKind::passphrase);
}

}  // namespace quorvel::core::credential
