/*
 * Checks the asset table built into the program, the rules that turn a request path into a record,
 * and the MIME type, script hashes and policy that go with the answer. A request enters through
 * serve_asset, which yields a result with key, body, MIME type and optional policy, or an error
 * text. Tests of the shipped content share one table and one policy, both built on first use;
 * tests of lookup rules and damage build small tables with OwnedTable. Script hashes are checked
 * against values recomputed from the decoded bytes, so the generated table is not compared with
 * itself.
 */
#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "config/embedded_assets.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace quorvel::app::config {
namespace {

using testing::csp_hash;
using testing::OwnedTable;
using testing::text_of;

// Built on the first call and kept until the program ends, so the tests can hold the reference and
// pointers from find_key without rebuilding the table.
const AssetTable& real_table() {
  static const AssetTable table = embedded_assets();
  return table;
}

// The static holds its own policy object, so the returned reference stays good after the config
// expression it was taken from is gone.
const ContentSecurityPolicy& shipped_policy() {
  static const ContentSecurityPolicy policy = default_app_config().csp;
  return policy;
}

// Folds success and failure into one string, so the case tables need a single EXPECT_EQ and a
// failed lookup prints its error text instead of a key.
std::string served_key(const AssetTable& table, std::string_view path) {
  auto served = serve_asset(table, shipped_policy(), path);
  return served ? served->key : "error: " + served.error();
}

// The module script a built page loads.
std::string entry_script(std::string_view page) {
  auto served = serve_asset(real_table(), shipped_policy(), page);
  EXPECT_TRUE(served);
  std::smatch m;
  // The match object keeps iterators into the searched text, so the page must be a named string
  // that lives until the group is copied out on return.
  const std::string html = text_of(served->body);
  // The raw string needs its own delimiter because the pattern itself contains a parenthesis
  // followed by a quote. A tag with src="/assets/main-x.js" gives /assets/main-x.js as group 1.
  EXPECT_TRUE(std::regex_search(html, m, std::regex(R"re(<script type="module"[^>]*src="([^"]+)")re")));
  return m[1];
}

TEST(EmbeddedAssets, HoldsBothPagesTheirScriptsStylesheetAndIcon) {
  const auto& table = real_table();
  ASSERT_TRUE(table.well_formed());
  std::set<std::string> kinds;
  for (const auto& a : table.assets()) {
    EXPECT_TRUE(a.key.starts_with("/")) << a.key;
    auto body = decode_asset(a);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(body->size(), a.decoded_size);
    // The comparison is strict: a file that compression cannot shrink fails here, images included.
    EXPECT_LT(a.compressed.size(), a.decoded_size) << a.key;
    // Takes the suffix from the last dot, so /src/mini-window.html gives .html. A key without a
    // dot would make substr throw.
    kinds.insert(std::string(a.key.substr(a.key.rfind('.'))));
  }
  EXPECT_NE(table.find_key("/index.html"), nullptr);
  EXPECT_NE(table.find_key("/src/mini-window.html"), nullptr);
  // Comparing whole sets fails on a missing kind and on a new one alike, so embedding a font, for
  // example, means extending this list.
  EXPECT_EQ(kinds, (std::set<std::string>{".css", ".html", ".js", ".png"}));

  auto index = serve_asset(table, shipped_policy(), "/");
  ASSERT_TRUE(index);
  EXPECT_NE(text_of(index->body).find("<title>Quorvel</title>"), std::string::npos);
  auto mini = serve_asset(table, shipped_policy(), "/src/mini-window.html");
  ASSERT_TRUE(mini);
  EXPECT_NE(text_of(mini->body).find("<title>Quorvel - Mini Window</title>"), std::string::npos);
}

// The page's test hook is built into the desktop tests' page only: the program ships
// without it (the tests' probe loads a table of its own that has it).
TEST(EmbeddedAssets, ShipWithoutThePagesTestHook) {
  for (const auto& a : real_table().assets()) {
    // The search has to run on decoded text, since the names would not be readable in the
    // compressed bytes. All records are searched, not just the scripts.
    auto body = decode_asset(a);
    ASSERT_TRUE(body) << body.error();
    const std::string text = text_of(*body);
    EXPECT_EQ(text.find("__quorvelTest"), std::string::npos) << a.key;
    EXPECT_EQ(text.find("__QUORVEL_TEST_HOOK__"), std::string::npos) << a.key;
  }
}

TEST(EmbeddedAssets, EveryFileAPageLinksIsInTheTable) {
  for (const char* page : {"/index.html", "/src/mini-window.html"}) {
    auto served = serve_asset(real_table(), shipped_policy(), page);
    ASSERT_TRUE(served);
    const std::string html = text_of(served->body);
    const std::regex link(R"re((?:src|href)="([^"]+)")re");
    int links = 0;
    // The default-constructed iterator marks the end of the matches. The iterators point into
    // html, which therefore has to outlive the loop.
    for (auto it = std::sregex_iterator(html.begin(), html.end(), link); it != std::sregex_iterator(); ++it) {
      ++links;
      const std::string url = (*it)[1];
      // Looks the link up with find_key, not serve_asset: serving falls back to /index.html for an
      // unknown path and would hide a missing file.
      EXPECT_NE(real_table().find_key(url), nullptr) << page << " links " << url << ", which is not embedded";
    }
    // The count keeps the loop from passing without having checked anything, should the pattern
    // stop matching the page's markup.
    EXPECT_EQ(links, 4) << page;  // icon, module script, shared chunk, stylesheet
  }
}

// The cases show how a path is reduced before lookup. A query or fragment is cut, so
// /index.html?x=/src/mini-window.html is still the index; escapes are decoded, so %2F works as a
// slash; a trailing slash is dropped. If the result is not a key, the .html form is tried:
// /src/mini-window finds /src/mini-window.html. Bad escapes, a zero byte, dot segments and unknown
// names end at /index.html. Dot segments are not resolved, which is why
// /src/../src/mini-window.html does not reach the mini window.
TEST(AssetLookup, ServesTheRecordTheRulesSelect) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},
      {"/index", "/index.html"},
      {"/settings", "/index.html"},
      {"/settings/", "/index.html"},
      {"mini-window.html", "/index.html"},
      {"/mini-window.html", "/index.html"},
      {"/src/mini-window.html", "/src/mini-window.html"},
      {"/src/mini-window.html/", "/src/mini-window.html"},
      {"/src/mini-window", "/src/mini-window.html"},
      {"/src/mini%2Dwindow.html", "/src/mini-window.html"},
      {"/src%2Fmini-window.html", "/src/mini-window.html"},
      {"/src/mini-window.html?label=mini-1", "/src/mini-window.html"},
      {"/src/mini-window.html#top", "/src/mini-window.html"},
      {"/index.html?x=/src/mini-window.html", "/index.html"},
      {"/src", "/index.html"},
      {"/favicon.svg", "/index.html"},
      {"/quorvel.svg", "/index.html"},
      {"/%zz", "/index.html"},
      {"/%00", "/index.html"},
      {"/../index.html", "/index.html"},
      {"/src/../src/mini-window.html", "/index.html"},
  };
  for (const auto& [request, key] : cases) EXPECT_EQ(served_key(real_table(), request), key) << request;
}

TEST(AssetLookup, DirectoryIndexAndHtmlSuffixRules) {
  // The keys have to be given in sorted order. /guide.html comes before /guide/index.html because
  // a dot sorts before a slash in ASCII.
  OwnedTable owned({{"/docs/index.html", "<!doctype html><p>docs"},
                    {"/guide.html", "<!doctype html><p>guide"},
                    {"/guide/index.html", "<!doctype html><p>guide dir"},
                    {"/index.html", "<!doctype html><p>home"},
                    {"/notes", "plain notes"}});
  const auto table = owned.table();
  ASSERT_TRUE(table.well_formed());
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/docs", "/docs/index.html"},       {"/docs/", "/docs/index.html"},
      {"/docs/index", "/docs/index.html"}, {"/guide", "/guide.html"},
      {"/guide/", "/guide.html"},          {"/guide/index.html", "/guide/index.html"},
      {"/notes", "/notes"},                {"/notes.txt", "/index.html"},
      {"/doc", "/index.html"},             {"/docs/other", "/index.html"},
  };
  // /guide could match both /guide.html and /guide/index.html, and the .html file wins. /guide/
  // gives the same answer because its slash is dropped first. /notes.txt does not fall back to
  // /notes; it goes to the home page like other unknown paths.
  for (const auto& [request, key] : cases) EXPECT_EQ(served_key(table, request), key) << request;
}

TEST(AssetLookup, MissingFileWithoutIndexIsNotFoundAndLogged) {
  // Without /index.html in the table the fallback has nothing to serve, which makes the not-found
  // error reachable.
  OwnedTable owned({{"/app.js", "console.log(1)"}});
  quorvel::test::LogCapture cap({"quorvel_app::config::assets"});
  auto served = serve_asset(owned.table(), shipped_policy(), "/missing?q=1");
  ASSERT_FALSE(served);
  // The error and the log line carry the request as it came in, query included, not the reduced
  // path used for the lookup.
  EXPECT_EQ(served.error(), "asset not found: /missing?q=1");
  EXPECT_EQ(cap.matching({"ERROR quorvel_app::config::assets: asset not found", "path=/missing?q=1"}).size(), 1u);
  EXPECT_EQ(served_key(owned.table(), "/app.js"), "/app.js");
}

TEST(AssetLookup, DamagedRecordIsAnErrorNotACrash) {
  OwnedTable owned({{"/index.html", "<!doctype html><p>home</p>"}});
  const std::vector<unsigned char> junk = {0x1b, 0xff, 0xff, 0x00, 0x12};
  // The bytes are swapped after the table's records were built, so the key is still found and the
  // failure has to come from decoding.
  owned.assets()[0].compressed = junk;
  auto served = serve_asset(owned.table(), shipped_policy(), "/");
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), "asset /index.html is damaged");

  OwnedTable wrong_size({{"/index.html", "<!doctype html>"}});
  // Here the stream itself is intact. The content is 15 bytes and the record now claims 16, so the
  // declared size must be checked against what was decoded.
  wrong_size.assets()[0].decoded_size += 1;
  EXPECT_FALSE(serve_asset(wrong_size.table(), shipped_policy(), "/"));
}

TEST(AssetLookup, OnlyPagesCarryThePolicy) {
  for (const auto& a : real_table().assets()) {
    auto served = serve_asset(real_table(), shipped_policy(), a.key);
    ASSERT_TRUE(served) << a.key;
    // Requesting a record by its own key must return that record. Without this check the fallback
    // page could stand in for a file that lookup cannot reach.
    EXPECT_EQ(served->key, a.key);
    EXPECT_EQ(served->csp.has_value(), a.key.ends_with(".html")) << a.key;
  }
}

TEST(AssetLookup, MimeTypesFromNameThenContent) {
  // The length is passed explicitly because the text holds zero bytes, at which the constructor
  // without a length would stop. The 16 bytes are the 8-byte PNG signature, a 4-byte chunk length
  // and the chunk name IHDR.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const std::string binary("\x01\x02\x00\xfe", 4);
  // A known suffix decides first: export{} is plain text by content, yet main-x.js is served as
  // JavaScript. Names without a suffix are judged by content, so the same PNG bytes are still an
  // image, and a doctype is found despite leading spaces and capitals. Text with non-ASCII letters
  // stays text/plain, while bytes that are not text become application/octet-stream.
  const std::vector<std::tuple<const char*, std::string, const char*>> cases = {
      {"/index.html", "<p>", "text/html; charset=utf-8"},
      {"/assets/main-x.js", "export{}", "text/javascript; charset=utf-8"},
      {"/assets/tokens-x.css", "a{}", "text/css; charset=utf-8"},
      {"/assets/app-icon-x.png", png, "image/png"},
      {"/ICON.PNG", png, "image/png"},
      {"/logo.svg", "<svg/>", "image/svg+xml; charset=utf-8"},
      {"/f.woff2", "wOF2", "font/woff2"},
      {"/data.json", "{}", "application/json; charset=utf-8"},
      {"/m.wasm", std::string("\0asm", 4), "application/wasm"},
      {"/noext", png, "image/png"},
      {"/noext", "  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"/noext", "<?xml version=\"1.0\"?><svg/>", "image/svg+xml; charset=utf-8"},
      {"/noext", "hello 안녕", "text/plain; charset=utf-8"},
      {"/noext", binary, "application/octet-stream"},
      {"/odd.xyz", "\xff\xfe", "application/octet-stream"},
      {"/dir.d/noext", "text", "text/plain; charset=utf-8"},
  };
  for (const auto& [path, content, mime] : cases) {
    const std::vector<std::uint8_t> bytes(content.begin(), content.end());
    EXPECT_EQ(mime_type_for(path, bytes), mime) << path;
  }
  auto index = serve_asset(real_table(), shipped_policy(), "/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime_type, "text/html; charset=utf-8");
}

TEST(ScriptHashes, AreTheHashesOfTheDecodedScriptsMiniMainShared) {
  const auto hashes = real_table().script_hashes();
  std::vector<std::string> js;
  for (const auto& a : real_table().assets()) {
    if (a.key.ends_with(".js")) js.emplace_back(a.key);
  }
  ASSERT_EQ(hashes.size(), js.size());
  // The fixed count must hold before hashes[0] to hashes[2] are read below.
  ASSERT_EQ(hashes.size(), 3u);

  // Hashes the decoded bytes, since that is what a browser hashes when it compares a script with
  // the policy. The key must be in the table, because the find_key result is dereferenced.
  auto hash_of = [](std::string_view key) {
    auto body = decode_asset(*real_table().find_key(key));
    return csp_hash(*body);
  };
  const std::string mini = entry_script("/src/mini-window.html");
  const std::string main = entry_script("/index.html");
  EXPECT_EQ(hashes[0], hash_of(mini));
  EXPECT_EQ(hashes[1], hash_of(main));
  std::string shared;
  for (const auto& k : js) {
    // With three scripts and two of them entry scripts, the one left over is the chunk both pages
    // share.
    if (k != mini && k != main) shared = k;
  }
  EXPECT_EQ(hashes[2], hash_of(shared));

  // A script changed after the table was generated no longer matches.
  auto body = *decode_asset(*real_table().find_key(main));
  // One added space is enough to change the digest. The body is a local copy, so the shared table
  // stays as it was.
  body.push_back(' ');
  EXPECT_NE(hashes[1], csp_hash(body));
}

TEST(ScriptHashes, KnownVector) {
  const std::string text = "console.log(1)";
  // Pins csp_hash itself to a fixed value. The other hash tests compare against its output, so an
  // error in the helper could otherwise mislead them.
  EXPECT_EQ(csp_hash(std::vector<std::uint8_t>(text.begin(), text.end())),
            "'sha256-CihokcEcBW4atb/CW/XWsvWwbTjqwQlE9nj9ii5ww5M='");
}

TEST(PagePolicy, IndexCarriesTheConfiguredPolicyWithTheScriptHashes) {
  auto served = serve_asset(real_table(), shipped_policy(), "/");
  ASSERT_TRUE(served);
  const auto h = real_table().script_hashes();
  // The hashes go into script-src after 'self', in table order, and the other directives keep
  // their configured text. The full string is compared, so a changed source or a changed order
  // fails.
  const std::string expected = "default-src 'self'; script-src 'self' " + std::string(h[0]) + " " + std::string(h[1]) +
                               " " + std::string(h[2]) +
                               "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' "
                               "data:; frame-src 'self' blob:; connect-src 'self' ipc: http://ipc.localhost "
                               "https://updates.quorvel.dev";
  // The policy is optional; comparing it directly with a string also fails when it is absent.
  EXPECT_EQ(served->csp, expected);

  const std::vector<std::string> nonces = {"r4nd0m+/NONCE==", "second_-nonce"};
  auto with_nonces = serve_asset(real_table(), shipped_policy(), "/src/mini-window.html", nonces);
  ASSERT_TRUE(with_nonces);
  // The searched piece runs from the last hash to the start of style-src, which proves that the
  // nonces follow the hashes in the order given and that nothing comes after them in script-src.
  // The two nonces cover both Base64 alphabets, with + and / in one and - and _ in the other.
  EXPECT_NE(with_nonces->csp->find(std::string(h[2]) + " 'nonce-r4nd0m+/NONCE==' 'nonce-second_-nonce'; style-src"),
            std::string::npos)
      << *with_nonces->csp;
}

TEST(PagePolicy, NonceThatCouldBreakTheHeaderIsRefused) {
  // A space or quote would end the source, a semicolon the directive, and a line break the header.
  // The rest are padding errors: nothing before the equals signs, one in the middle, or three at
  // the end, where the accepted nonce above has two.
  for (std::string bad : {"", "a b", "a;b", "a'b", "x\r\nSet-Cookie: 1", "==", "ab=c", "ab==="}) {
    const std::vector<std::string> nonces = {bad};
    auto served = serve_asset(real_table(), shipped_policy(), "/", nonces);
    ASSERT_FALSE(served) << bad;
    EXPECT_EQ(served.error(), "invalid CSP nonce");
  }
  // Scripts carry no policy, so a nonce does not matter for them.
  const std::vector<std::string> nonces = {"a b"};
  EXPECT_TRUE(serve_asset(real_table(), shipped_policy(), entry_script("/index.html"), nonces));
}

}  // namespace
}  // namespace quorvel::app::config
