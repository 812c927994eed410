#pragma once
// The user's home directory. Thread-safe (reads the environment; getpwuid_r).
#include <filesystem>
#include <optional>

namespace quorvel::core::util {

// HOME when it is set and not empty, else the home directory of the user database entry
// of the real user id; none when neither gives one.
std::optional<std::filesystem::path> home_dir();

}  // namespace quorvel::core::util
