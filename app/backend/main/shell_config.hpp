#pragma once
// What the desktop shell is started with.
#include "config/app_config.hpp"

#include <filesystem>
#include <string>

namespace quorvel::app::shell {

struct ShellConfig {
  const config::AppContext* context = nullptr;
  // Web storage, cookies and caches; kept across restarts.
  std::filesystem::path website_data_dir;
  // Developer tools and the page's context menu.
  bool development = false;
  std::string os = "linux";
};

}  // namespace quorvel::app::shell
