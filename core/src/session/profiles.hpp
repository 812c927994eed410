#pragma once
// Saved connection records (SSH profiles, local-shell profiles, gateway hosts) and
// their in-memory stores. No record holds a secret: `credential_stored` only says
// that the credential store may have one.
//
// Thread-safety: plain values and maps; the stores are reached only under the
// supervisor's lock. Pointers handed out by list() and get() are valid until the
// store changes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel::core::session {

struct AutoForwardRule {
  uint16_t local_port = 0;
  std::string remote_host;
  uint16_t remote_port = 0;
  friend bool operator==(const AutoForwardRule&, const AutoForwardRule&) = default;
};

struct SessionProfile {
  std::string id;
  std::string name;
  std::string host;
  uint16_t port = 0;
  std::string username;
  std::string auth_type;  // "password" or "key_file" as the page writes it; any text is kept
  std::optional<std::string> key_path;
  bool credential_stored = false;
  std::vector<AutoForwardRule> auto_forwards;
  std::optional<std::string> gateway_id;
  std::optional<uint64_t> last_connected;  // seconds since 1970, set by the page
  friend bool operator==(const SessionProfile&, const SessionProfile&) = default;
};

struct LocalProfile {
  std::string id;
  std::string name;
  std::optional<std::string> shell_path;
  std::optional<std::string> working_directory;
  std::map<std::string, std::string> env_overrides;
  std::optional<uint64_t> last_connected;
  friend bool operator==(const LocalProfile&, const LocalProfile&) = default;
};

enum class GatewayConnectionType { tcp_proxy, proxy_jump };

struct GatewayProfile {
  std::string id;
  std::string name;
  std::string host;
  uint16_t port = 0;
  std::optional<std::string> username;
  std::string auth_type;
  std::optional<std::string> key_path;
  GatewayConnectionType connection_type = GatewayConnectionType::tcp_proxy;
  bool credential_stored = false;
  std::optional<uint64_t> created_at;
  friend bool operator==(const GatewayProfile&, const GatewayProfile&) = default;
};

// A map from a record's id to the record.
template <class Record>
class RecordStore {
 public:
  // Inserts each record in order; a later record with an earlier one's id replaces it.
  void load_all(std::vector<Record> records) {
    for (auto& r : records) insert(std::move(r));
  }
  // Stores under a copy of the record's id, replacing a record with that id whole.
  void insert(Record record) {
    std::string key = record.id;
    records_.insert_or_assign(std::move(key), std::move(record));
  }
  // An unknown id changes nothing.
  void remove(std::string_view id) { records_.erase(std::string(id)); }
  const Record* get(std::string_view id) const {
    auto it = records_.find(std::string(id));
    return it == records_.end() ? nullptr : &it->second;
  }
  // Every record in the map's own (meaningless) order, for writing the store's file.
  std::vector<Record> records() const {
    std::vector<Record> out;
    out.reserve(records_.size());
    for (const auto& [_, r] : records_) out.push_back(r);
    return out;
  }
  size_t size() const { return records_.size(); }

 protected:
  std::vector<const Record*> unordered() const {
    std::vector<const Record*> out;
    out.reserve(records_.size());
    for (const auto& [_, r] : records_) out.push_back(&r);
    return out;
  }

 private:
  std::unordered_map<std::string, Record> records_;
};

// list(): most recently connected first; never connected (absent or 0) last.
class ProfileStore : public RecordStore<SessionProfile> {
 public:
  std::vector<const SessionProfile*> list() const;
};

class LocalProfileStore : public RecordStore<LocalProfile> {
 public:
  std::vector<const LocalProfile*> list() const;
};

// list(): by name, comparing UTF-8 bytes as unsigned values (no case folding, no locale).
class GatewayStore : public RecordStore<GatewayProfile> {
 public:
  std::vector<const GatewayProfile*> list() const;
};

}  // namespace quorvel::core::session
