#pragma once
// The program's per-user application-data directory, as the desktop shell resolves it:
// $XDG_DATA_HOME when it holds an absolute path, else ~/.local/share, then the
// application identifier. Not created here. Error: why no directory could be named.
// Thread-safe (reads the environment).
#include "util/expected.hpp"

#include <filesystem>

namespace quorvel::app {

core::util::Expected<std::filesystem::path> app_data_dir();

}  // namespace quorvel::app
