/*
 * Keeps forward records in a map, converts their status to and from JSON and works out which local
 * ports to try. Registering stores a record beside a new stop signal and returns a share of that
 * signal, which the forward's tasks can wait on. Closing marks the record Closed and fires the
 * signal but does not erase the entry, so lookups and lists still show it.
 */
#include "portforward/port_forward.hpp"

#include <fmt/format.h>

#include <array>

namespace quorvel::core::portforward {

namespace j = util::json;

namespace {

// Must stay in the order of PortForwardStatus::Kind, because an index is cast to a Kind and back:
// "Active" is 2 in both.
constexpr std::array<std::string_view, 5> kStatusNames = {"Requested", "BindingLocalPort", "Active", "Error",
                                                           "Closed"};
constexpr std::size_t kError = static_cast<std::size_t>(PortForwardStatus::Kind::Error);
constexpr uint32_t kFallbackCount = 10;

j::Status fail(std::string text) { return util::unexpected(std::move(text)); }

}  // namespace

j::Status json_read(const j::Input& in, PortForwardStatus& out) {
  const j::Json& v = in.value();
  // Both point into the input value. A plain string has a name and no body; {"Error": "x"} gives
  // the name "Error" and the body "x".
  const std::string* name = nullptr;
  const j::Json* body = nullptr;
  if (v.is_string()) {
    name = &v.get_ref<const std::string&>();
  } else if (v.is_object()) {
    const auto& obj = v.get_ref<const j::Json::object_t&>();
    // Refuses the empty object too, so begin() below is valid.
    if (obj.size() != 1) return fail(j::invalid_value(v, "map with a single key"));
    name = &obj.begin()->first;
    body = &obj.begin()->second;
  } else {
    return fail(j::invalid_type(v, "enum PortForwardStatus"));
  }
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (*name != kStatusNames[i]) continue;
    if (i == kError) {
      // A plain "Error" string is refused, since it carries no message.
      if (!body) return fail(j::invalid_type(v, "newtype variant"));
      if (!body->is_string()) return fail(j::invalid_type(*body, "a string"));
      out = PortForwardStatus::error(body->get<std::string>());
      return {};
    }
    // A null body counts as none: {"Active": null} reads the same as "Active".
    if (body && !body->is_null()) return fail(j::invalid_type(*body, "unit variant"));
    out = PortForwardStatus::of(static_cast<PortForwardStatus::Kind>(i));
    return {};
  }
  return fail(j::unknown_variant(*name, kStatusNames));
}

void json_write(j::Sink& out, const PortForwardStatus& s) {
  const auto i = static_cast<std::size_t>(s.kind());
  if (i != kError) {
    out.string(kStatusNames[i]);
    return;
  }
  out.begin_object();
  out.key(kStatusNames[kError]);
  out.string(s.message());
  out.end_object();
}

std::string suggested_url(uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

PortForwardInfo PortForwardInfo::make(std::string id, std::string session_id, uint16_t local_port,
                                      std::string remote_host, uint16_t remote_port, ForwardPolicy policy) {
  PortForwardInfo p;
  p.id = std::move(id);
  p.session_id = std::move(session_id);
  p.local_port = local_port;
  p.remote_host = std::move(remote_host);
  p.remote_port = remote_port;
  p.policy = policy;
  // Qualified, because inside the struct the plain name means the member, not the function.
  p.suggested_url = portforward::suggested_url(local_port);
  return p;
}

std::vector<uint16_t> resolve_port(uint16_t port, ForwardPolicy policy) {
  switch (policy) {
    case ForwardPolicy::Exact:
      return {port};
    case ForwardPolicy::RandomEphemeral:
      return {0};
    case ForwardPolicy::FallbackNext: {
      std::vector<uint16_t> out;
      // The 32-bit counter can pass 65535 without wrapping: from 65530 it yields 65530 to 65535,
      // six ports, and stops at 65536.
      for (uint32_t p = port; p < uint32_t{port} + kFallbackCount && p <= 65535; ++p) out.push_back(static_cast<uint16_t>(p));
      return out;
    }
  }
  // Reached only by a value outside the enumerators, which is treated like Exact.
  return {port};
}

std::shared_ptr<StopSignal> PortForwardManager::register_forward(PortForwardInfo info) {
  auto stop = std::make_shared<StopSignal>();
  // Copied first, as info is moved from in the same call that needs the key.
  std::string id = info.id;
  forwards_.insert_or_assign(std::move(id), Entry{std::move(info), stop});
  return stop;
}

// Closing twice is harmless: the status is set to the same value and stop() returns early. An
// Error status loses its message here.
void PortForwardManager::close_entry(Entry& e) {
  e.info.status = PortForwardStatus::of(PortForwardStatus::Kind::Closed);
  e.stop->stop();
}

void PortForwardManager::close(std::string_view forward_id) {
  if (auto it = forwards_.find(forward_id); it != forwards_.end()) close_entry(it->second);
}

std::vector<std::string> PortForwardManager::close_all_for_session(std::string_view session_id) {
  std::vector<std::string> ids;
  for (auto& [id, e] : forwards_) {
    if (e.info.session_id != session_id) continue;
    close_entry(e);
    ids.push_back(id);
  }
  return ids;
}

// The pointers lead to the map's own records, so a later close shows through them.
std::vector<const PortForwardInfo*> PortForwardManager::list_all() const {
  std::vector<const PortForwardInfo*> out;
  for (const auto& [id, e] : forwards_) out.push_back(&e.info);
  return out;
}

std::vector<const PortForwardInfo*> PortForwardManager::forwards_for_session(std::string_view session_id) const {
  std::vector<const PortForwardInfo*> out;
  for (const auto& [id, e] : forwards_) {
    if (e.info.session_id == session_id) out.push_back(&e.info);
  }
  return out;
}

const PortForwardInfo* PortForwardManager::find(std::string_view forward_id) const {
  auto it = forwards_.find(forward_id);
  return it == forwards_.end() ? nullptr : &it->second.info;
}

}  // namespace quorvel::core::portforward
