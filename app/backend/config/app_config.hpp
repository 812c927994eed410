#pragma once
// The application context: the fixed data the desktop shell is built from.
// Built once at start-up, read-only afterwards and shared by the shell's
// threads.
#include "config/assets.hpp"
#include "config/capability.hpp"
#include "config/csp.hpp"
#include "util/expected.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quorvel::app::config {

struct AppIdentity {
  std::string product_name;  // display name, also the title of windows code creates
  std::string version;       // also the version of the program's MCP identities
  std::string identifier;    // reverse-domain bundle identifier
  std::string package_name;
};

enum class TitleBarStyle { visible, transparent, overlay };

struct WindowConfig {
  std::string label;
  std::string url;  // page, relative to the app origin
  double width = 0;  // inner size, logical pixels
  double height = 0;
  std::string title;
  TitleBarStyle title_bar_style = TitleBarStyle::visible;
  bool hidden_title = false;
  bool center = false;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // where the update manifest is fetched
  std::string pubkey;                  // Base64 of the signer's minisign public-key file
};

struct AppConfig {
  AppIdentity identity;
  std::vector<WindowConfig> windows;  // created by the shell before set-up runs
  ContentSecurityPolicy csp;
  UpdaterSettings updater;
  std::string dev_url;        // development builds load the page from here (loopback)
  std::string frontend_dist;  // release pages, relative to the back end's sources
  std::vector<std::string> bundle_icons;
  std::string ipc_origin;     // the shell's IPC origin, allowed in connect-src
};

// The configuration as shipped.
AppConfig default_app_config();

struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width × height × 4 bytes
};

// Decodes a PNG into RGBA. Error: "window icon is not a valid PNG: {why}".
core::util::Expected<WindowIcon> decode_png_icon(std::span<const unsigned char> png);

struct PackageInfo {
  std::string name;
  std::string version;
  std::string package_name;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  WindowIcon default_window_icon;
  AssetTable assets;

  // The lookup the shell performs for a page request (see serve_asset).
  core::util::Expected<ServedAsset> serve(std::string_view request_path,
                                          std::span<const std::string> nonces = {}) const {
    return serve_asset(assets, config.csp, request_path, nonces);
  }
};

// Builds the context from the given table and icon. Fails (start-up then ends
// with status 101) when the table is malformed, lacks "/index.html" or
// "/src/mini-window.html", a page does not decode, or the icon is not a
// 32 × 32 PNG.
core::util::Expected<AppContext> build_app_context(AssetTable assets, std::span<const unsigned char> icon_png);

// The same from the table and icon embedded in the program.
core::util::Expected<AppContext> build_app_context();

}  // namespace quorvel::app::config
