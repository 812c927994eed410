/*
 * Keeps secrets in a map keyed by service and account. Each operation takes the mutex, records its
 * call, asks injected() whether it has to fail, and only then touches the map, so an injected
 * failure leaves the stored items as they were.
 */
#include "support/fake_credential_backend.hpp"

namespace quorvel::test {

using core::util::Expected;
using core::util::SecretString;
using core::util::unexpected;

// The caller must hold mu_: this reads both failure settings without locking, and locking again
// here would be wrong for a std::mutex. An open failure wins over one set for a single account.
std::optional<FakeCredentialBackend::Failure> FakeCredentialBackend::injected(Op op, const std::string& account) const {
  if (open_failure_) return Failure{Failure::Stage::open, *open_failure_};
  if (auto it = failures_.find({op, account}); it != failures_.end()) return it->second;
  return std::nullopt;
}

Expected<std::optional<SecretString>, FakeCredentialBackend::Failure> FakeCredentialBackend::lookup(
    const std::string& service, const std::string& account) {
  std::lock_guard lock(mu_);
  // Recorded before the failure check, so calls() lists failed attempts too.
  calls_.push_back("lookup " + service + " " + account);
  if (auto f = injected(Op::lookup, account)) return unexpected(*f);
  auto it = items_.find({service, account});
  // A missing item is a success that holds no secret, which callers can tell apart from a failure.
  if (it == items_.end()) return std::optional<SecretString>();
  return std::optional<SecretString>(it->second);
}

Expected<void, FakeCredentialBackend::Failure> FakeCredentialBackend::store(const std::string& service,
                                                                           const std::string& account,
                                                                           const SecretString& secret) {
  std::lock_guard lock(mu_);
  calls_.push_back("store " + service + " " + account);
  if (auto f = injected(Op::store, account)) return unexpected(*f);
  items_[{service, account}] = secret;
  return {};
}

Expected<void, FakeCredentialBackend::Failure> FakeCredentialBackend::clear(const std::string& service,
                                                                           const std::string& account) {
  std::lock_guard lock(mu_);
  calls_.push_back("clear " + service + " " + account);
  if (auto f = injected(Op::clear, account)) return unexpected(*f);
  // Erasing an absent key does nothing, so clearing twice succeeds both times.
  items_.erase({service, account});
  return {};
}

void FakeCredentialBackend::fail(Op op, std::string account, Failure failure) {
  std::lock_guard lock(mu_);
  // The key has no service, so the failure applies to the account under every service; a second
  // call for the same pair replaces the first.
  failures_[{op, std::move(account)}] = std::move(failure);
}

void FakeCredentialBackend::fail_open(std::string text) {
  std::lock_guard lock(mu_);
  open_failure_ = std::move(text);
}

std::map<std::pair<std::string, std::string>, std::string> FakeCredentialBackend::items() const {
  std::lock_guard lock(mu_);
  std::map<std::pair<std::string, std::string>, std::string> out;
  for (const auto& [k, v] : items_) out[k] = v.expose();
  return out;
}

std::vector<std::string> FakeCredentialBackend::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace quorvel::test
