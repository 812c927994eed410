/*
 * Checks the built-in configuration and the application context made from it. The configuration
 * tests compare identity, main window, icons, policy and updater settings with literal values, and
 * also with each other where two settings must agree. The context tests then build from the
 * embedded table and from small tables with one defect each, expecting a broken table or icon to
 * be refused with a specific error when the context is built.
 */
#include "config/app_config.hpp"
#include "config/embedded_assets.hpp"
#include "support.hpp"
#include "util/base64.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace quorvel::app::config {
namespace {

using core::util::base64_decode;

TEST(AppConfig, IdentityAndMainWindow) {
  const auto c = default_app_config();
  EXPECT_EQ(c.identity.product_name, "Quorvel");
  EXPECT_EQ(c.identity.version, "0.2.13");
  EXPECT_EQ(c.identity.package_name, "quorvel-app");
  // Requires at least three parts separated by dots: a.b.c passes and a.b does not. Hyphens are
  // accepted in the later parts but not in the first.
  EXPECT_TRUE(std::regex_match(c.identity.identifier, std::regex(R"([a-z0-9]+(\.[a-z0-9-]+){2,})")))
      << c.identity.identifier;

  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 800);
  EXPECT_EQ(w.height, 600);
  EXPECT_EQ(w.title, "Quorvel");
  EXPECT_EQ(w.title_bar_style, TitleBarStyle::overlay);
  EXPECT_TRUE(w.hidden_title);
  EXPECT_FALSE(w.center);

  EXPECT_EQ(c.dev_url, "http://localhost:1420");
  EXPECT_EQ(c.frontend_dist, "../dist");
}

TEST(AppConfig, BundleIconsExistWithTheirSizes) {
  for (const auto& rel : default_app_config().bundle_icons) {
    // The icon paths are relative to the application's source directory. Binary mode matters on
    // Windows, where text mode would alter line-end bytes inside the PNG.
    std::ifstream in(std::string(QUORVEL_APP_SOURCE_DIR) + "/" + rel, std::ios::binary);
    ASSERT_TRUE(in) << rel;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    auto icon = decode_png_icon(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(icon) << rel << ": " << icon.error();
    const std::uint32_t n = rel.find("@2x") != std::string::npos ? 256 : rel.find("128") != std::string::npos ? 128 : 32;
    EXPECT_EQ(icon->width, n) << rel;
    EXPECT_EQ(icon->height, n) << rel;
  }
}

TEST(AppConfig, PolicyDirectivesInOrder) {
  const auto c = default_app_config();
  EXPECT_EQ(c.csp.to_string(),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
            "font-src 'self' data:; frame-src 'self' blob:; "
            "connect-src 'self' ipc: http://ipc.localhost https://updates.quorvel.dev");
  ASSERT_NE(c.csp.directive("connect-src"), nullptr);
  // The position is part of the check: 'self' is at 0, ipc: at 1 and the IPC origin at 2, and it
  // must equal the separately configured ipc_origin.
  EXPECT_EQ(c.csp.directive("connect-src")->sources[2], c.ipc_origin);
  ASSERT_NE(c.csp.directive("frame-src"), nullptr);
  EXPECT_EQ(c.csp.directive("frame-src")->sources, (std::vector<std::string>{"'self'", "blob:"}));
}

TEST(AppConfig, WithSourcesAppendsOnceAndAddsMissingDirectives) {
  const auto base = default_app_config().csp;
  // Contains one source that script-src already has and one that is repeated, so both kinds of
  // duplicate are covered.
  const std::vector<std::string> extra = {"'sha256-a'", "'self'", "'sha256-a'"};
  const auto p = base.with_sources("script-src", extra);
  // 'self' was there already and keeps its place, and the hash is added the first time and skipped
  // the second.
  EXPECT_EQ(p.directive("script-src")->sources, (std::vector<std::string>{"'self'", "'sha256-a'"}));
  const auto q = base.with_sources("worker-src", extra);
  // A directive the policy lacks is created with the sources in the order given, again without the
  // repeat.
  EXPECT_NE(q.to_string().find("; worker-src 'sha256-a' 'self'"), std::string::npos);
  EXPECT_EQ(base, default_app_config().csp);  // the original is untouched
}

TEST(AppConfig, UpdaterEndpointAndMinisignKey) {
  const auto c = default_app_config();
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  std::smatch m;
  // Group 1 captures scheme and host without the path, which is the form in which connect-src
  // lists an origin.
  ASSERT_TRUE(std::regex_match(c.updater.endpoints[0], m, std::regex(R"((https://[a-z0-9.-]+)/quorvel/latest\.json)")))
      << c.updater.endpoints[0];
  // The update server's origin is the one the policy lets the page reach.
  const auto& connect = c.csp.directive("connect-src")->sources;
  EXPECT_NE(std::find(connect.begin(), connect.end(), m[1].str()), connect.end());

  // The key is a whole minisign public key file in Base64. The two lines take 39 + 16 + 1 and 56 +
  // 1 characters, 113 in all, and 113 bytes encode to 38 groups of 4, or 152 characters.
  EXPECT_EQ(c.updater.pubkey.size(), 152u);
  auto file = base64_decode(c.updater.pubkey);
  ASSERT_TRUE(file) << file.error();
  std::smatch lines;
  ASSERT_TRUE(std::regex_match(*file, lines,
                               std::regex("untrusted comment: minisign public key ([0-9A-F]{16})\n([A-Za-z0-9+/=]{56})\n")))
      << *file;
  auto key = base64_decode(lines[2].str());
  ASSERT_TRUE(key);
  // A minisign key is 2 bytes of algorithm, 8 of key id and 32 of Ed25519 key, 42 together, which
  // is why its Base64 line has 56 characters.
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ(key->substr(0, 2), "Ed");
  // The comment names the key id, printed as a little-endian number.
  std::string id_hex;
  // The id occupies bytes 2 to 9 and is read from the last byte down, so 01 02 up to 08 would
  // print as 0807060504030201. The cast keeps bytes above 0x7F from becoming negative where char
  // is signed.
  for (int i = 9; i >= 2; --i) id_hex += fmt::format("{:02X}", static_cast<unsigned char>((*key)[i]));
  EXPECT_EQ(id_hex, lines[1].str());
}

TEST(AppContext, BuildsFromTheEmbeddedTable) {
  auto ctx = build_app_context();
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->package.name, "Quorvel");
  EXPECT_EQ(ctx->package.version, "0.2.13");
  EXPECT_EQ(ctx->package.package_name, "quorvel-app");
  EXPECT_EQ(ctx->default_window_icon.width, 32u);
  EXPECT_EQ(ctx->default_window_icon.height, 32u);
  // 32 x 32 pixels at 4 bytes each make 4096.
  EXPECT_EQ(ctx->default_window_icon.rgba.size(), 4096u);
  auto served = ctx->serve("/");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->key, "/index.html");
  EXPECT_TRUE(served->csp.has_value());
}

TEST(AppContext, RefusesABrokenTableOrIcon) {
  const auto icon = embedded_window_icon_png();
  testing::OwnedTable only_index({{"/index.html", "<!doctype html>"}});
  auto r = build_app_context(only_index.table(), icon);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "asset table lacks /src/mini-window.html");

  // /src sorts after /index, so this order breaks the rule. Both required pages are present, which
  // leaves the order as the one thing to refuse.
  testing::OwnedTable unsorted({{"/src/mini-window.html", "<!doctype html>"}, {"/index.html", "<!doctype html>"}});
  r = build_app_context(unsorted.table(), icon);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "asset table is not sorted by key");

  testing::OwnedTable damaged({{"/index.html", "<!doctype html>"}, {"/src/mini-window.html", "<!doctype html>"}});
  // Index 1 is the mini window, whose 15 bytes no longer agree with a declared size of 3. The
  // damage is reported when the context is built, before a page is requested.
  damaged.assets()[1].decoded_size = 3;
  r = build_app_context(damaged.table(), icon);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "asset /src/mini-window.html is damaged");

  testing::OwnedTable good({{"/index.html", "<!doctype html>"}, {"/src/mini-window.html", "<!doctype html>"}});
  // Shows that this table and icon are accepted together, so the two failures that follow can come
  // from the replaced icon alone.
  EXPECT_TRUE(build_app_context(good.table(), icon));
  const unsigned char not_png[] = {'G', 'I', 'F', '8', '9', 'a'};
  r = build_app_context(good.table(), not_png);
  ASSERT_FALSE(r);
  // Checks just the fixed start of the message, because the rest is the decoder's own reason.
  EXPECT_TRUE(r.error().starts_with("window icon is not a valid PNG: ")) << r.error();
  // A truncated PNG fails cleanly too.
  r = build_app_context(good.table(), icon.first(icon.size() / 2));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("window icon is not a valid PNG: ")) << r.error();
}

}  // namespace
}  // namespace quorvel::app::config
