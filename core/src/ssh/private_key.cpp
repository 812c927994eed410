#include "ssh/private_key.hpp"

#include "util/file.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace quorvel::core::ssh::detail {

namespace {

constexpr size_t kMaxKeyFile = 1 << 20;

// Whether a key file's text says it is encrypted (PEM header, or the cipher name of
// the OpenSSH format).
bool looks_encrypted(const std::string& text) {
  if (text.find("ENCRYPTED") != std::string::npos) return true;
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  const std::string end = "-----END OPENSSH PRIVATE KEY-----";
  auto b = text.find(begin);
  auto e = text.find(end);
  if (b == std::string::npos || e == std::string::npos || e < b) return false;
  std::string body = text.substr(b + begin.size(), e - b - begin.size());
  std::vector<unsigned char> bin(body.size());
  size_t len = 0;
  if (sodium_base642bin(bin.data(), bin.size(), body.data(), body.size(), " \t\r\n", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  static const char magic[] = "openssh-key-v1";  // followed by a NUL
  if (len < sizeof magic + 4 || std::memcmp(bin.data(), magic, sizeof magic) != 0) return false;
  const unsigned char* p = bin.data() + sizeof magic;
  uint32_t n = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
  if (sizeof magic + 4 + n > len) return false;
  return std::string(reinterpret_cast<const char*>(p + 4), n) != "none";
}

}  // namespace

util::Expected<KeyPtr> load_private_key(const std::string& path, const std::optional<util::SecretString>& passphrase) {
  // Non-blocking and regular files only: a FIFO at the path would hold the key thread,
  // and every later key login behind it.
  auto read = util::read_file(path, {.max_bytes = kMaxKeyFile, .regular_only = true});
  if (!read) {
    if (read.error().kind == util::ReadFailure::Kind::too_large) {
      return util::unexpected("file too large for a private key");
    }
    return util::unexpected(read.error().display());
  }
  std::string text = std::move(*read);
  ssh_key key = nullptr;
  const char* pass = passphrase ? passphrase->expose().c_str() : nullptr;
  const int rc = ssh_pki_import_privkey_base64(text.c_str(), pass, nullptr, nullptr, &key);
  const bool encrypted = rc != SSH_OK && looks_encrypted(text);
  sodium_memzero(text.data(), text.size());
  if (rc == SSH_OK && key) return KeyPtr(key);
  if (key) ssh_key_free(key);
  if (encrypted && !passphrase) return util::unexpected("the key is encrypted and no passphrase was given");
  if (encrypted) return util::unexpected("wrong passphrase");
  return util::unexpected("not a private key in a supported format");
}

}  // namespace quorvel::core::ssh::detail
