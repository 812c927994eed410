#pragma once
// Owner-only files replaced atomically, for the files this module writes in ~/.quorvel.
// Errors are the operating system's error text. Thread-safe as far as the file system is.
#include <chrono>
#include <filesystem>
#include <string_view>

#include "util/expected.hpp"

namespace quorvel::core::ssh {

// Creates `dir` and missing parents, each new one with mode 0700.
util::Expected<void> create_private_dir(const std::filesystem::path& dir);

// Writes a 0600 temporary file beside `target`, fsyncs it, renames it over `target` and
// fsyncs the directory. On failure `target` is untouched and the temporary file removed.
util::Expected<void> write_file_atomic(const std::filesystem::path& target, std::string_view contents);

// Renames `file` to "<name>.corrupt-<unix seconds>" (never over an existing file).
util::Expected<std::filesystem::path> move_aside_corrupt(
    const std::filesystem::path& file, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace quorvel::core::ssh
