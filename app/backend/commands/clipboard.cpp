// Files on the clipboard: this back end never offers any, so the page falls back to
// uploading the pasted contents.
#include "commands/commands.hpp"

namespace quorvel::app::commands {

namespace {

CommandResult get_clipboard_files(const CommandContext&, NoArgs) { return RawJson{"[]"}; }

}  // namespace

void register_clipboard_commands(Registry& registry) {
  // No arguments: whatever the page sends is ignored.
  registry.add_at_once<NoArgs>("get_clipboard_files", {}, &get_clipboard_files, shape::array(shape::string()));
}

}  // namespace quorvel::app::commands
