#include "commands/commands.hpp"

namespace quorvel::app::commands {

void register_all(Registry& registry) {
  register_clipboard_commands(registry);
  register_app_commands(registry);
}

}  // namespace quorvel::app::commands
