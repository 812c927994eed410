#pragma once
// Trust on first use: the program's own list of SSH host keys, kept in
// ~/.quorvel/known_hosts.json (independent of any OpenSSH known_hosts file).
//
// Each connection attempt loads its own store; a first-seen key is added and saved.
// Saving takes an exclusive lock on "<file>.lock", re-reads the file, applies this
// store's additions and replaces the file atomically (0600 temporary file, fsync,
// rename), so concurrent first connects never drop each other's entries. A file that
// exists but cannot be read as a known-hosts list is renamed aside
// ("known_hosts.json.corrupt-<unix seconds>") with a WARN before it is replaced.
//
// A store is a value owned by one connection; not thread-safe (the connection guards it).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"

namespace quorvel::core::ssh {

struct KnownHostEntry {
  std::string host;  // as the connection used it: no case folding, no resolution
  uint16_t port = 0;
  std::string key_type;    // "ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-512", ...
  std::string key_base64;  // public-key blob (SSH wire encoding), standard Base64
  friend bool operator==(const KnownHostEntry&, const KnownHostEntry&) = default;
};

struct KnownHostsData {
  std::vector<KnownHostEntry> hosts;
  friend bool operator==(const KnownHostsData&, const KnownHostsData&) = default;
};

struct HostKeyVerifyResult {
  enum class Kind { Trusted, Unknown, Mismatch };
  Kind kind = Kind::Trusted;
  std::string key_type;     // Unknown: the server key's type
  std::string fingerprint;  // Unknown: short fingerprint of the server key
  std::string stored;       // Mismatch: short fingerprint of the stored key
  std::string server;       // Mismatch: short fingerprint of the server key

  static HostKeyVerifyResult trusted() { return {}; }
  static HostKeyVerifyResult unknown(std::string key_type, std::string fingerprint);
  static HostKeyVerifyResult mismatch(std::string stored, std::string server);
  friend bool operator==(const HostKeyVerifyResult&, const HostKeyVerifyResult&) = default;
};

// The Base64 key text cut to its first 32 characters followed by "..." when longer.
std::string short_fingerprint(std::string_view key_base64);

class KnownHostsStore {
 public:
  // ~/.quorvel/known_hosts.json with home from USERPROFILE, else HOME, else ".".
  static std::filesystem::path default_path();
  static KnownHostsStore load_default();
  // Never fails: a missing, unreadable or malformed file gives an empty list.
  static KnownHostsStore load_from(std::filesystem::path path);

  HostKeyVerifyResult verify(std::string_view host, uint16_t port, std::string_view key_type,
                             std::string_view key_base64) const;
  // Replaces every entry of host and port by one new entry at the end (in memory only).
  void add_host(std::string host, uint16_t port, std::string key_type, std::string key_base64);
  // Writes the file as described above; the error is the file error's text.
  util::Expected<void> save();

  const KnownHostsData& data() const { return data_; }
  const std::filesystem::path& path() const { return path_; }

  // The file format (exposed for tests and the fuzz harness).
  static util::Expected<KnownHostsData> parse(std::string_view text);
  static std::string serialize(const KnownHostsData& data);

 private:
  KnownHostsStore(std::filesystem::path path, KnownHostsData data) : path_(std::move(path)), data_(std::move(data)) {}
  std::filesystem::path path_;
  KnownHostsData data_;
  std::vector<KnownHostEntry> added_;  // add_host calls since load or the last save
};

}  // namespace quorvel::core::ssh
