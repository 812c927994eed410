#pragma once
// Loading a private key file for public-key login, with a reason text on failure.
// Thread-safe (no shared state); CPU-heavy for encrypted keys (key derivation).
#include <libssh/libssh.h>

#include <memory>
#include <optional>
#include <string>

#include "util/expected.hpp"
#include "util/secret_string.hpp"

namespace quorvel::core::ssh::detail {

struct KeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyDeleter>;

// The key, or the reason it could not be loaded (not including the path).
util::Expected<KeyPtr> load_private_key(const std::string& path, const std::optional<util::SecretString>& passphrase);

}  // namespace quorvel::core::ssh::detail
