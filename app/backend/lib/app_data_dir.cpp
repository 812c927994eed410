#include "lib/app_data_dir.hpp"

#include "config/identity.hpp"
#include "util/home.hpp"

#include <cstdlib>

namespace quorvel::app {

core::util::Expected<std::filesystem::path> app_data_dir() {
  std::filesystem::path base;
  // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory rules say.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (auto home = core::util::home_dir()) {
    base = *home / ".local" / "share";
  } else {
    return core::util::unexpected("no home directory for the current user");
  }
  return base / config::kAppIdentifier;
}

}  // namespace quorvel::app
