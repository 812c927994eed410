// The known_hosts.json format: strict reading and pretty writing. No I/O, no logging
// (the fuzz harness builds this file alone).
#include <nlohmann/json.hpp>

#include <set>
#include <vector>

#include "ssh/known_hosts.hpp"

namespace quorvel::core::ssh {

namespace {

constexpr int kMaxDepth = 64;

bool is_field(const std::string& key, int depth) {
  // depth of the key event: 1 inside the top object, 3 inside an entry object.
  if (depth == 1) return key == "hosts";
  if (depth == 3) return key == "host" || key == "port" || key == "key_type" || key == "key_base64";
  return false;
}

}  // namespace

std::string short_fingerprint(std::string_view key_base64) {
  if (key_base64.size() > 32) return std::string(key_base64.substr(0, 32)) + "...";
  return std::string(key_base64);
}

HostKeyVerifyResult HostKeyVerifyResult::unknown(std::string key_type, std::string fingerprint) {
  HostKeyVerifyResult r;
  r.kind = Kind::Unknown;
  r.key_type = std::move(key_type);
  r.fingerprint = std::move(fingerprint);
  return r;
}

HostKeyVerifyResult HostKeyVerifyResult::mismatch(std::string stored, std::string server) {
  HostKeyVerifyResult r;
  r.kind = Kind::Mismatch;
  r.stored = std::move(stored);
  r.server = std::move(server);
  return r;
}

util::Expected<KnownHostsData> KnownHostsStore::parse(std::string_view text) {
  // nlohmann keeps the last of repeated keys silently; track the keys of every open
  // object so a repeated field is refused. Values nested too deep are dropped during
  // the parse (never built), and the file is refused.
  std::vector<std::set<std::string>> open_objects;
  std::string error;
  auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) -> bool {
    using E = nlohmann::json::parse_event_t;
    if (depth > kMaxDepth) {
      if (error.empty()) error = "recursion limit exceeded";
      return false;
    }
    switch (ev) {
      case E::object_start: open_objects.emplace_back(); break;
      case E::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case E::key: {
        if (open_objects.empty() || !parsed.is_string()) break;
        const auto& k = parsed.get_ref<const std::string&>();
        if (!open_objects.back().insert(k).second && is_field(k, depth) && error.empty()) {
          error = "duplicate field `" + k + "`";
        }
        break;
      }
      default: break;
    }
    return true;
  };
  nlohmann::json root = nlohmann::json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (!error.empty()) return util::unexpected(error);
  if (root.is_discarded()) return util::unexpected("invalid JSON");
  if (!root.is_object()) return util::unexpected("invalid type, expected struct KnownHostsData");
  auto hosts = root.find("hosts");
  if (hosts == root.end()) return util::unexpected("missing field `hosts`");
  if (!hosts->is_array()) return util::unexpected("invalid type for `hosts`, expected a sequence");
  KnownHostsData data;
  for (const auto& e : *hosts) {
    if (!e.is_object()) return util::unexpected("invalid type, expected struct KnownHostEntry");
    KnownHostEntry entry;
    for (const char* key : {"host", "key_type", "key_base64"}) {
      auto it = e.find(key);
      if (it == e.end()) return util::unexpected(std::string("missing field `") + key + "`");
      if (!it->is_string()) return util::unexpected(std::string("invalid type for `") + key + "`, expected a string");
    }
    auto port = e.find("port");
    if (port == e.end()) return util::unexpected("missing field `port`");
    if (!port->is_number_integer()) return util::unexpected("invalid type for `port`, expected u16");
    if (port->is_number_unsigned() ? port->get<uint64_t>() > 65535
                                   : (port->get<int64_t>() < 0 || port->get<int64_t>() > 65535)) {
      return util::unexpected("invalid value for `port`, expected u16");
    }
    entry.host = e["host"].get<std::string>();
    entry.port = static_cast<uint16_t>(port->get<int64_t>());
    entry.key_type = e["key_type"].get<std::string>();
    entry.key_base64 = e["key_base64"].get<std::string>();
    data.hosts.push_back(std::move(entry));
  }
  return data;
}

std::string KnownHostsStore::serialize(const KnownHostsData& data) {
  nlohmann::ordered_json hosts = nlohmann::ordered_json::array();
  for (const auto& e : data.hosts) {
    nlohmann::ordered_json o;
    o["host"] = e.host;
    o["port"] = e.port;
    o["key_type"] = e.key_type;
    o["key_base64"] = e.key_base64;
    hosts.push_back(std::move(o));
  }
  nlohmann::ordered_json root;
  root["hosts"] = std::move(hosts);
  return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

HostKeyVerifyResult KnownHostsStore::verify(std::string_view host, uint16_t port, std::string_view key_type,
                                            std::string_view key_base64) const {
  for (const auto& e : data_.hosts) {
    if (e.host != host || e.port != port) continue;
    if (e.key_type == key_type && e.key_base64 == key_base64) return HostKeyVerifyResult::trusted();
    return HostKeyVerifyResult::mismatch(short_fingerprint(e.key_base64), short_fingerprint(key_base64));
  }
  return HostKeyVerifyResult::unknown(std::string(key_type), short_fingerprint(key_base64));
}

namespace {
void add_entry(KnownHostsData& data, const KnownHostEntry& entry) {
  std::erase_if(data.hosts, [&](const KnownHostEntry& e) { return e.host == entry.host && e.port == entry.port; });
  data.hosts.push_back(entry);
}
}  // namespace

void KnownHostsStore::add_host(std::string host, uint16_t port, std::string key_type, std::string key_base64) {
  KnownHostEntry entry{std::move(host), port, std::move(key_type), std::move(key_base64)};
  add_entry(data_, entry);
  added_.push_back(std::move(entry));
}

}  // namespace quorvel::core::ssh
