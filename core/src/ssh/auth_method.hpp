#pragma once
// The one login method of a connection: a password or a private key file.
// A value type (copies hold independent secret buffers); not thread-safe.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <variant>

#include "util/expected.hpp"
#include "util/secret_string.hpp"

namespace quorvel::core::ssh {

struct PasswordAuth {
  util::SecretString password;
  friend bool operator==(const PasswordAuth&, const PasswordAuth&) = default;
};

struct KeyFileAuth {
  std::string path;
  std::optional<util::SecretString> passphrase;
  friend bool operator==(const KeyFileAuth&, const KeyFileAuth&) = default;
};

class AuthMethod {
 public:
  static AuthMethod password(util::SecretString password) { return AuthMethod(PasswordAuth{std::move(password)}); }
  static AuthMethod key_file(std::string path, std::optional<util::SecretString> passphrase = std::nullopt) {
    return AuthMethod(KeyFileAuth{std::move(path), std::move(passphrase)});
  }

  // The JSON form {"type": "password", "password": ...} or
  // {"type": "key_file", "path": ..., "passphrase": ... (optional, null = none)}.
  // Other keys are ignored. Errors are reader texts ("missing field `path`", ...);
  // they never quote a secret.
  static util::Expected<AuthMethod> from_json(const nlohmann::json& value);

  // A copy whose key path has its leading "~" (exactly "~" or "~/...") resolved against
  // the home directory (HOME, else the user database); unchanged when no home is known
  // and for "~user/..." paths.
  AuthMethod expand_tilde() const;

  const PasswordAuth* as_password() const { return std::get_if<PasswordAuth>(&v_); }
  const KeyFileAuth* as_key_file() const { return std::get_if<KeyFileAuth>(&v_); }

  friend bool operator==(const AuthMethod&, const AuthMethod&) = default;

 private:
  explicit AuthMethod(std::variant<PasswordAuth, KeyFileAuth> v) : v_(std::move(v)) {}
  std::variant<PasswordAuth, KeyFileAuth> v_;
};

}  // namespace quorvel::core::ssh
