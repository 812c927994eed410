/*
 * Assembles the fixed data the application starts from: identity, main window, content policy,
 * updater settings, icon and page files. The context builder first tests the asset table and the
 * two required pages, then the icon, and fills in a context only when all of them pass, so a
 * caller gets a complete one or an error. The overload without arguments feeds the embedded data
 * through the same checks.
 */
#include "config/app_config.hpp"

#include "config/embedded_assets.hpp"
#include "config/identity.hpp"

#include <png.h>

#include <cstring>

namespace quorvel::app::config {

namespace {

constexpr const char* kProductName = "Quorvel";
// Used for both the updater endpoint and connect-src below, so a change here keeps the two in
// step.
constexpr const char* kUpdateOrigin = "https://updates.quorvel.dev";
constexpr const char* kIpcOrigin = "http://ipc.localhost";
// The update signer's minisign public key comes from the build's settings
// (QUORVEL_UPDATER_PUBKEY), so a release is signed and checked without a code change.
constexpr const char* kUpdaterPubkey = QUORVEL_UPDATER_PUBKEY;

}  // namespace

AppConfig default_app_config() {
  AppConfig c;
  c.identity = AppIdentity{kProductName, QUORVEL_VERSION, kAppIdentifier, "quorvel-app"};

  WindowConfig main;
  // The capability check compares window labels with its own patterns, "main" among them. Under a
  // label that fits none of them, this window would be refused every "plugin:" command.
  main.label = "main";
  main.url = "index.html";
  main.width = 800;
  main.height = 600;
  main.title = kProductName;
  main.title_bar_style = TitleBarStyle::overlay;
  main.hidden_title = true;
  main.center = false;
  c.windows.push_back(std::move(main));

  c.ipc_origin = kIpcOrigin;
  c.csp = ContentSecurityPolicy({
      {"default-src", {"'self'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", "data:", "blob:"}},
      {"font-src", {"'self'", "data:"}},
      // The PDF viewer shows its document in a blob: frame.
      {"frame-src", {"'self'", "blob:"}},
      {"connect-src", {"'self'", "ipc:", kIpcOrigin, kUpdateOrigin}},
  });

  c.updater.endpoints = {std::string(kUpdateOrigin) + "/quorvel/latest.json"};
  c.updater.pubkey = kUpdaterPubkey;

  c.dev_url = "http://localhost:1420";
  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"};
  return c;
}

core::util::Expected<WindowIcon> decode_png_icon(std::span<const unsigned char> png) {
  png_image image;
  // libpng's simplified API needs the structure zeroed and its version set before the read begins.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    std::string why = image.message;
    png_image_free(&image);
    return core::util::unexpected("window icon is not a valid PNG: " + why);
  }
  // The format must be set before the size is computed: RGBA means 4 bytes a pixel, so a 32 × 32
  // icon needs 32 × 32 × 4 = 4096 bytes. libpng converts other PNG colour types to it.
  image.format = PNG_FORMAT_RGBA;
  WindowIcon icon;
  icon.width = image.width;
  icon.height = image.height;
  icon.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, which is what the buffer size assumes. On success
  // this call releases libpng's state itself, so only the error paths free it.
  if (!png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return core::util::unexpected("window icon is not a valid PNG: " + why);
  }
  return icon;
}

core::util::Expected<AppContext> build_app_context(AssetTable assets, std::span<const unsigned char> icon_png) {
  // This test has to come first, because find_key below is a binary search and may miss records in
  // an unsorted table.
  if (!assets.well_formed()) return core::util::unexpected("asset table is not sorted by key");
  for (const char* page : {"/index.html", "/src/mini-window.html"}) {
    const Asset* a = assets.find_key(page);
    if (!a) return core::util::unexpected(std::string("asset table lacks ") + page);
    // The decoded bytes are dropped; the point is to find a damaged page at start-up. Other
    // records are first decoded when they are requested.
    auto decoded = decode_asset(*a);
    if (!decoded) return core::util::unexpected(decoded.error());
  }
  auto icon = decode_png_icon(icon_png);
  if (!icon) return core::util::unexpected(icon.error());
  if (icon->width != 32 || icon->height != 32) return core::util::unexpected("window icon must be 32 × 32");

  AppContext ctx;
  ctx.config = default_app_config();
  ctx.package = PackageInfo{ctx.config.identity.product_name, ctx.config.identity.version,
                            ctx.config.identity.package_name};
  ctx.default_window_icon = std::move(*icon);
  // The table holds only views, so the records behind it must outlive the context.
  ctx.assets = assets;
  return ctx;
}

core::util::Expected<AppContext> build_app_context() {
  return build_app_context(embedded_assets(), embedded_window_icon_png());
}

}  // namespace quorvel::app::config
