#pragma once
// An in-memory keychain for unit tests, with failures that can be switched on per
// account and operation (the cases a real Secret Service rarely produces on demand).
// Thread-safe.
#include "credential/credential_store.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::test {

class FakeCredentialBackend final : public core::credential::CredentialBackend {
 public:
  using Failure = core::credential::BackendFailure;
  enum class Op { lookup, store, clear };

  core::util::Expected<std::optional<core::util::SecretString>, Failure> lookup(const std::string& service,
                                                                                const std::string& account) override;
  core::util::Expected<void, Failure> store(const std::string& service, const std::string& account,
                                            const core::util::SecretString& secret) override;
  core::util::Expected<void, Failure> clear(const std::string& service, const std::string& account) override;

  // Every later `op` on `account` fails with `failure`.
  void fail(Op op, std::string account, Failure failure);
  // Every call fails at the open stage, as with no keychain at all.
  void fail_open(std::string text);

  // (service, account) -> secret, for assertions.
  std::map<std::pair<std::string, std::string>, std::string> items() const;
  // "lookup quorvel p1:password", ... in call order.
  std::vector<std::string> calls() const;

 private:
  std::optional<Failure> injected(Op op, const std::string& account) const;

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, core::util::SecretString> items_;
  std::map<std::pair<Op, std::string>, Failure> failures_;
  std::optional<std::string> open_failure_;
  std::vector<std::string> calls_;
};

}  // namespace quorvel::test
