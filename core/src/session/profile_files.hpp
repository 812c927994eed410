#pragma once
// The files of the saved connection records in the data directory.
#include "persistence/persistence_store.hpp"
#include "session/profiles_json.hpp"

namespace quorvel::core::session {

inline constexpr persistence::ListFile<SessionProfile> kProfilesFile{"profiles.json"};
inline constexpr persistence::ListFile<LocalProfile> kLocalProfilesFile{"local-profiles.json"};
inline constexpr persistence::ListFile<GatewayProfile> kGatewaysFile{"gateways.json"};

}  // namespace quorvel::core::session
