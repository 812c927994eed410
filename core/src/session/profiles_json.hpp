/*
 * Maps the saved records to JSON through json_schema overloads, told apart by their Tag type and
 * kept in the records' own namespace, where argument-dependent lookup can find them. The schemas
 * nest: a SessionProfile holds AutoForwardRule values and a GatewayProfile holds a
 * GatewayConnectionType.
 */
#pragma once
// JSON form of the saved connection records. Written: every key in declared order,
// an absent value as null. Read strictly: unknown keys dropped, "duplicate field `x`",
// "missing field `x`", integers range-checked (ports are u16), null only for optional
// values; each record may also be an array of exactly one value per field.
#include "session/profiles.hpp"
#include "util/json_record.hpp"

namespace quorvel::core::session {

inline auto json_schema(util::json::Tag<AutoForwardRule>) {
  namespace j = util::json;
  // The order of the fields is part of the format, as the array form has no keys: [8080,"db",5432]
  // is local_port 8080, remote_host "db", remote_port 5432.
  return j::record<AutoForwardRule>("AutoForwardRule", j::required("local_port", &AutoForwardRule::local_port),
                                    j::required("remote_host", &AutoForwardRule::remote_host),
                                    j::required("remote_port", &AutoForwardRule::remote_port))
      .accept_array(j::ArrayForm::exact);
}

inline auto json_schema(util::json::Tag<SessionProfile>) {
  namespace j = util::json;
  using P = SessionProfile;
  // auto_forwards is required, so a profile without rules still needs an empty array, while
  // credential_stored may be left out and then stays false.
  return j::record<P>("SessionProfile", j::required("id", &P::id), j::required("name", &P::name),
                      j::required("host", &P::host), j::required("port", &P::port),
                      j::required("username", &P::username), j::required("auth_type", &P::auth_type),
                      j::optional("key_path", &P::key_path).null_when_absent(),
                      j::defaulted("credential_stored", &P::credential_stored),
                      j::required("auto_forwards", &P::auto_forwards),
                      j::optional("gateway_id", &P::gateway_id).null_when_absent(),
                      j::optional("last_connected", &P::last_connected).null_when_absent())
      .accept_array(j::ArrayForm::exact);
}

inline auto json_schema(util::json::Tag<LocalProfile>) {
  namespace j = util::json;
  using P = LocalProfile;
  // An object with just id and name is enough to read; written back, it gains null for the absent
  // optional values and an empty env_overrides.
  return j::record<P>("LocalProfile", j::required("id", &P::id), j::required("name", &P::name),
                      j::optional("shell_path", &P::shell_path).null_when_absent(),
                      j::optional("working_directory", &P::working_directory).null_when_absent(),
                      j::defaulted("env_overrides", &P::env_overrides),
                      j::optional("last_connected", &P::last_connected).null_when_absent())
      .accept_array(j::ArrayForm::exact);
}

inline auto json_schema(util::json::Tag<GatewayConnectionType>) {
  // No enumerator is passed, so the texts must stand in the order of the enum's declaration.
  return util::json::string_enum<GatewayConnectionType>("GatewayConnectionType", "tcp_proxy", "proxy_jump");
}

inline auto json_schema(util::json::Tag<GatewayProfile>) {
  namespace j = util::json;
  using G = GatewayProfile;
  // connection_type must be present: the member's initial tcp_proxy does not stand in for a
  // missing key. Unlike in SessionProfile, username may be absent.
  return j::record<G>("GatewayProfile", j::required("id", &G::id), j::required("name", &G::name),
                      j::required("host", &G::host), j::required("port", &G::port),
                      j::optional("username", &G::username).null_when_absent(),
                      j::required("auth_type", &G::auth_type),
                      j::optional("key_path", &G::key_path).null_when_absent(),
                      j::required("connection_type", &G::connection_type),
                      j::defaulted("credential_stored", &G::credential_stored),
                      j::optional("created_at", &G::created_at).null_when_absent())
      .accept_array(j::ArrayForm::exact);
}

}  // namespace quorvel::core::session
