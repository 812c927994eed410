#include "persistence/persistence_store.hpp"

namespace quorvel::core::persistence {

Result<std::optional<WindowLayout>> PersistenceStore::load_window_layout(const Dir& dir) {
  auto text = read_store_file(dir / kWindowLayoutFile);
  if (!text) return util::unexpected(text.error());
  if (!text->has_value()) return std::optional<WindowLayout>();
  auto parsed = util::json::read<WindowLayout>(**text);
  if (!parsed) return util::unexpected(PersistenceError::deserialization(parsed.error()));
  return std::optional<WindowLayout>(std::move(*parsed));
}
Result<void> PersistenceStore::save_window_layout(const Dir& dir, const WindowLayout& layout) {
  const auto path = dir / kWindowLayoutFile;
  // A saved layout that no longer reads (a FIFO or a device in its place included) is
  // kept aside, not overwritten. A directory there stays and fails the save.
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (std::filesystem::exists(status) && !std::filesystem::is_directory(status) && !load_window_layout(dir)) {
    if (auto moved = set_aside_unreadable(path); !moved) return util::unexpected(moved.error());
  }
  return write_store_file(path, util::json::write_pretty(layout));
}

}  // namespace quorvel::core::persistence
