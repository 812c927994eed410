#pragma once
// The JSON files of the saved records in a directory given to each call. The owners of
// the records name their list files (ListFile) and give their JSON form; the window
// layout (window-layout.json, in the application-data directory) is this area's own.
//
// Load: a file whose metadata cannot be read gives the empty list (none for the
// layout); a read failure or non-UTF-8 text is Io; text that is not the expected
// JSON is Deserialization, with the reader's message. The file is not touched.
// Save: pretty JSON (two-space indent, no final newline, "[]" when empty), written
// atomically and owner-only (store_file.hpp).
#include "persistence/store_file.hpp"
#include "persistence/window_layout.hpp"
#include "util/json_record.hpp"

#include <filesystem>
#include <optional>
#include <vector>

namespace quorvel::core::persistence {

inline constexpr const char* kWindowLayoutFile = "window-layout.json";

// One file holding a JSON array of records of type T (whose json_schema is visible).
template <class T>
struct ListFile {
  const char* name;

  Result<std::vector<T>> load(const std::filesystem::path& dir) const {
    auto text = read_store_file(dir / name);
    if (!text) return util::unexpected(text.error());
    if (!text->has_value()) return std::vector<T>();
    auto parsed = util::json::read<std::vector<T>>(**text);
    if (!parsed) return util::unexpected(PersistenceError::deserialization(parsed.error()));
    return std::move(*parsed);
  }
  Result<void> save(const std::filesystem::path& dir, const std::vector<T>& records) const {
    return write_store_file(dir / name, util::json::write_pretty(records));
  }
};

struct PersistenceStore {
  using Dir = std::filesystem::path;

  static Result<std::optional<WindowLayout>> load_window_layout(const Dir& dir);
  static Result<void> save_window_layout(const Dir& dir, const WindowLayout& layout);
};

}  // namespace quorvel::core::persistence
