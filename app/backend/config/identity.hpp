#pragma once
// The application identifier on its own, for code that needs it without the whole
// configuration (the per-user application-data directory is named after it).
namespace quorvel::app::config {

inline constexpr const char* kAppIdentifier = "dev.quorvel.app";

}  // namespace quorvel::app::config
