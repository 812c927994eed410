#pragma once
// The secrets of saved connections (SSH passwords, key passphrases) in the user's
// keychain: one item per (credential id, kind) under service "quorvel" and account
// "{id}:password" or "{id}:passphrase". The record files never hold them.
//
// The keychain is reached through a CredentialBackend; the shipped one speaks the
// Secret Service over the session bus (libsecret). A backend call blocks for a D-Bus
// round trip (or for as long as the keyring takes to unlock), so the operations are
// awaitables that run it on the blocking pool; the *_blocking forms are for code that
// already runs off the Asio threads.
//
//   auto pw = co_await store.get_credential("p1", CredentialKind::password);
//
// Thread-safety: CredentialStore is immutable and may be used from any thread as
// long as its backend may (LibsecretBackend may). An awaitable keeps the backend alive
// until its call has returned, even if the store goes away meanwhile.
#include "util/expected.hpp"
#include "util/secret_string.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::core::credential {

enum class CredentialKind { password, passphrase };

// "password" or "passphrase": the end of the item's account.
std::string_view kind_name(CredentialKind kind);

// What a backend reports when it fails: whether the keychain itself could not be
// opened, and the platform's description of the failure.
struct BackendFailure {
  enum class Stage { open, operation };
  Stage stage = Stage::operation;
  std::string text;
};

class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;
  // The secret of the item, or none when no item exists for the account.
  virtual util::Expected<std::optional<util::SecretString>, BackendFailure> lookup(const std::string& service,
                                                                                   const std::string& account) = 0;
  // Creates the item or overwrites its secret.
  virtual util::Expected<void, BackendFailure> store(const std::string& service, const std::string& account,
                                                     const util::SecretString& secret) = 0;
  // Removes the item; an absent item is success.
  virtual util::Expected<void, BackendFailure> clear(const std::string& service, const std::string& account) = 0;
};

// The Secret Service of the session bus. With no session bus known
// (DBUS_SESSION_BUS_ADDRESS unset and no $XDG_RUNTIME_DIR/bus) every call fails at
// once at the open stage, rather than letting D-Bus autolaunch a private bus.
class LibsecretBackend final : public CredentialBackend {
 public:
  util::Expected<std::optional<util::SecretString>, BackendFailure> lookup(const std::string& service,
                                                                           const std::string& account) override;
  util::Expected<void, BackendFailure> store(const std::string& service, const std::string& account,
                                             const util::SecretString& secret) override;
  util::Expected<void, BackendFailure> clear(const std::string& service, const std::string& account) override;
};

class CredentialStore {
 public:
  // Over the Secret Service.
  CredentialStore();
  explicit CredentialStore(std::shared_ptr<CredentialBackend> backend);

  // None when nothing is stored. Errors: "keyring 초기화 실패: {}", "자격증명 조회 실패: {}".
  boost::asio::awaitable<util::Expected<std::optional<util::SecretString>>> get_credential(std::string id,
                                                                                          CredentialKind kind) const;
  // Overwrites an existing item. Errors: "keyring 초기화 실패: {}", "자격증명 저장 실패: {}".
  boost::asio::awaitable<util::Expected<void>> store_credential(std::string id, CredentialKind kind,
                                                                util::SecretString secret) const;
  // Success also when nothing was stored. Errors: "keyring 초기화 실패: {}", "자격증명 삭제 실패: {}".
  boost::asio::awaitable<util::Expected<void>> delete_credential(std::string id, CredentialKind kind) const;
  // The password item, then the passphrase item; the first failure is returned at
  // once and leaves the passphrase item untouched.
  boost::asio::awaitable<util::Expected<void>> delete_all_credentials(std::string id) const;

  // The same operations, blocking the calling thread for the keychain's answer.
  util::Expected<std::optional<util::SecretString>> get_credential_blocking(std::string_view id,
                                                                            CredentialKind kind) const;
  util::Expected<void> store_credential_blocking(std::string_view id, CredentialKind kind,
                                                 const util::SecretString& secret) const;
  util::Expected<void> delete_credential_blocking(std::string_view id, CredentialKind kind) const;
  util::Expected<void> delete_all_credentials_blocking(std::string_view id) const;

 private:
  std::shared_ptr<CredentialBackend> backend_;
};

}  // namespace quorvel::core::credential
