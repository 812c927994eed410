#pragma once
// Local port forwards: the forward record and its JSON, the candidate local ports of a
// policy, and the process-wide registry of forward records.
//
// JSON of PortForwardInfo: every key in declared order, "label" as null when absent;
// the status as "Requested", "BindingLocalPort", "Active", "Closed" or {"Error": "msg"};
// the policy as "Exact", "FallbackNext" or "RandomEphemeral". All three read back from
// what they write.
//
// PortForwardManager keeps each forward's stop signal next to its record: closing a
// forward (or all of a session's) stops its listener and its running connections.
//
// Thread-safety: PortForwardManager has no lock of its own; its owner (the supervisor)
// serialises every call. StopSignal handles it gives out are thread-safe.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "portforward/stop_signal.hpp"
#include "util/json_record.hpp"

namespace quorvel::core::portforward {

enum class ForwardPolicy { Exact, FallbackNext, RandomEphemeral };

inline auto json_schema(util::json::Tag<ForwardPolicy>) {
  return util::json::string_enum<ForwardPolicy>("ForwardPolicy", "Exact", "FallbackNext", "RandomEphemeral");
}

class PortForwardStatus {
 public:
  enum class Kind { Requested, BindingLocalPort, Active, Error, Closed };

  PortForwardStatus() = default;  // Requested
  static PortForwardStatus of(Kind kind) { return PortForwardStatus(kind, {}); }
  static PortForwardStatus error(std::string message) { return PortForwardStatus(Kind::Error, std::move(message)); }

  Kind kind() const { return kind_; }
  // Empty unless kind() is Error.
  const std::string& message() const { return message_; }

  friend bool operator==(const PortForwardStatus&, const PortForwardStatus&) = default;

 private:
  PortForwardStatus(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_ = Kind::Requested;
  std::string message_;
};

util::json::Status json_read(const util::json::Input& in, PortForwardStatus& out);
void json_write(util::json::Sink& out, const PortForwardStatus& s);

inline constexpr std::string_view kLocalHost = "127.0.0.1";

// "http://127.0.0.1:{port}"
std::string suggested_url(uint16_t port);

struct PortForwardInfo {
  std::string id;
  std::string session_id;
  std::string local_host = std::string(kLocalHost);
  uint16_t local_port = 0;
  std::string remote_host;
  uint16_t remote_port = 0;
  PortForwardStatus status;
  ForwardPolicy policy = ForwardPolicy::Exact;
  std::optional<std::string> label;
  std::optional<std::string> suggested_url;

  // Status Requested, no label, the suggested URL built from local_port.
  static PortForwardInfo make(std::string id, std::string session_id, uint16_t local_port, std::string remote_host,
                              uint16_t remote_port, ForwardPolicy policy);
};

inline auto json_schema(util::json::Tag<PortForwardInfo>) {
  namespace j = util::json;
  using P = PortForwardInfo;
  return j::record<P>("PortForwardInfo", j::required("id", &P::id), j::required("session_id", &P::session_id),
                      j::required("local_host", &P::local_host), j::required("local_port", &P::local_port),
                      j::required("remote_host", &P::remote_host), j::required("remote_port", &P::remote_port),
                      j::required("status", &P::status), j::required("policy", &P::policy),
                      j::optional("label", &P::label).null_when_absent(),
                      j::optional("suggested_url", &P::suggested_url).null_when_absent());
}

// The local ports to try, in order: Exact the port; FallbackNext the port and the next
// nine, ending early at 65535 (never wrapping to 0, which would bind a random port);
// RandomEphemeral 0 (the system picks).
std::vector<uint16_t> resolve_port(uint16_t port, ForwardPolicy policy);

class PortForwardManager {
 public:
  // Stores the record under its id (a record with the same id is dropped) and returns
  // the new forward's stop signal, to be carried by its CreateForward request.
  std::shared_ptr<StopSignal> register_forward(PortForwardInfo info);
  // Marks the record Closed and stops its listener and connections; unknown ids do nothing.
  void close(std::string_view forward_id);
  // Closes every record of the session, whatever its status; returns their ids.
  std::vector<std::string> close_all_for_session(std::string_view session_id);

  std::vector<const PortForwardInfo*> list_all() const;
  std::vector<const PortForwardInfo*> forwards_for_session(std::string_view session_id) const;
  const PortForwardInfo* find(std::string_view forward_id) const;

 private:
  struct Entry {
    PortForwardInfo info;
    std::shared_ptr<StopSignal> stop;
  };
  void close_entry(Entry& e);
  std::map<std::string, Entry, std::less<>> forwards_;
};

}  // namespace quorvel::core::portforward
