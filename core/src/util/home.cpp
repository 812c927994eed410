/*
 * Finds the user's home directory, from the environment first and from the user database only when
 * that names none.
 */
#include "util/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace quorvel::core::util {

std::optional<std::filesystem::path> home_dir() {
  // An empty HOME names no directory; joining it would silently mean the current one.
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);

  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit: 4096 bytes become 8192 and so on, and once the buffer
    // has reached 1 MiB the lookup gives up.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
    return std::filesystem::path(found->pw_dir);
  }
}

}  // namespace quorvel::core::util
