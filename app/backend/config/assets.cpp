/*
 * Answers page requests from a sorted table of compressed files. A request path is cleaned and
 * decoded, matched against a few candidate keys by binary search, and the record found is
 * decompressed, given a MIME type and, for HTML, a content policy. The searches rely on the
 * table's byte order, which well_formed checks and the lookups themselves do not. Nothing is
 * cached, so each request decompresses its record again.
 */
#include "config/assets.hpp"

#include "util/log.hpp"
#include "util/percent.hpp"
#include "util/utf8.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace quorvel::app::config {

namespace {

// Three-way comparison of `key` with the concatenation of `parts`, in place.
int compare_joined(std::string_view key, std::initializer_list<std::string_view> parts) {
  // i counts the key bytes matched so far across all parts. With key "/a" and parts "/", "a",
  // ".html", two bytes match, then the key runs out and the result is -1: the key sorts before the
  // joined text.
  std::size_t i = 0;
  for (auto part : parts) {
    for (char c : part) {
      if (i == key.size()) return -1;
      // Bytes are compared unsigned, as std::string_view does, so non-ASCII keys sort here just as
      // they do in well_formed.
      const auto a = static_cast<unsigned char>(key[i]);
      const auto b = static_cast<unsigned char>(c);
      if (a != b) return a < b ? -1 : 1;
      ++i;
    }
  }
  return i == key.size() ? 0 : 1;
}

// Binary search over the half-open range [lo, hi). It needs sorted records and gives null for an
// empty table or a missing key.
const Asset* find_joined(std::span<const Asset> assets, std::initializer_list<std::string_view> parts) {
  std::size_t lo = 0;
  std::size_t hi = assets.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const int c = compare_joined(assets[mid].key, parts);
    if (c == 0) return &assets[mid];
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return nullptr;
}

// Only the part after the last "/" is searched, so "a.b/file" has no extension, while "x/logo.PNG"
// gives "png". Only ASCII letters are lowered, whatever the locale.
std::string lower_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return ext;
}

struct ExtensionType {
  std::string_view ext;
  std::string_view mime;
};

// Must stay sorted by extension, because mime_type_for uses lower_bound on it. The array size must
// equal the number of entries: a larger one would add empty extensions at the end and break the
// order.
constexpr std::array<ExtensionType, 22> kByExtension{{
    {"css", "text/css; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"gif", "image/gif"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"ico", "image/vnd.microsoft.icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"map", "application/json; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"otf", "font/otf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml; charset=utf-8"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
}};

// The length is tested first, so memcmp never reads past short content.
bool starts_with(std::span<const std::uint8_t> content, std::string_view magic, std::size_t at = 0) {
  return content.size() >= at + magic.size() && std::memcmp(content.data() + at, magic.data(), magic.size()) == 0;
}

// Binary signatures are tried before the text checks, since several of these formats contain NUL
// bytes and would otherwise end as octet-stream.
std::string_view sniff(std::span<const std::uint8_t> content) {
  using namespace std::string_view_literals;
  if (starts_with(content, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with(content, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts_with(content, "GIF87a"sv) || starts_with(content, "GIF89a"sv)) return "image/gif";
  // RIFF is a general container: bytes 4 to 7 hold a size, and the format name follows at offset
  // 8.
  if (starts_with(content, "RIFF"sv) && starts_with(content, "WEBP"sv, 8)) return "image/webp";
  if (starts_with(content, "wOFF"sv)) return "font/woff";
  if (starts_with(content, "wOF2"sv)) return "font/woff2";
  // The sv suffix keeps the literal's full length of 4; read as a C string it would end at the
  // leading NUL.
  if (starts_with(content, "\0asm"sv)) return "application/wasm";
  const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  if (text.find('\0') != std::string_view::npos || !core::util::is_valid_utf8(text)) {
    return "application/octet-stream";
  }
  std::size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\r' ||
                                 text[start] == '\n')) {
    ++start;
  }
  // 15 bytes are enough for the longest prefix tested, "<!doctype html", which has 14. Content of
  // blanks alone leaves this empty and ends as plain text.
  std::string head(text.substr(start, 15));
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (head.starts_with("<!doctype html") || head.starts_with("<html")) return "text/html; charset=utf-8";
  // An XML declaration alone does not prove SVG, so the whole text is searched for the tag; XML
  // without it is served as plain text.
  if (head.starts_with("<svg") || (head.starts_with("<?xml") && text.find("<svg") != std::string_view::npos)) {
    return "image/svg+xml; charset=utf-8";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace

const Asset* AssetTable::find(std::string_view path, std::string_view suffix) const {
  return find_joined(assets_, {"/", path, suffix});
}

const Asset* AssetTable::find_key(std::string_view key) const { return find_joined(assets_, {key}); }

bool AssetTable::well_formed() const {
  for (std::size_t i = 1; i < assets_.size(); ++i) {
    // Strictly less, so equal neighbours fail as well. Tables with no record or just one pass.
    if (!(assets_[i - 1].key < assets_[i].key)) return false;
  }
  return true;
}

core::util::Expected<std::vector<std::uint8_t>> decode_asset(const Asset& asset) {
  std::vector<std::uint8_t> out(asset.decoded_size);
  // Brotli reads this as the buffer's capacity and overwrites it with the bytes written. Content
  // longer than decoded_size makes the call fail; shorter content, say 90 bytes for a recorded
  // 100, succeeds and is caught by the size comparison.
  std::size_t size = out.size();
  const auto rc = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &size, out.data());
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != asset.decoded_size) {
    return core::util::unexpected("asset " + std::string(asset.key) + " is damaged");
  }
  return out;
}

std::string mime_type_for(std::string_view path, std::span<const std::uint8_t> content) {
  const auto ext = lower_extension(path);
  if (!ext.empty()) {
    auto it = std::lower_bound(kByExtension.begin(), kByExtension.end(), ext,
                               [](const ExtensionType& t, const std::string& e) { return t.ext < e; });
    if (it != kByExtension.end() && it->ext == ext) return std::string(it->mime);
  }
  return std::string(sniff(content));
}

core::util::Expected<ServedAsset> serve_asset(const AssetTable& table, const ContentSecurityPolicy& policy,
                                              std::string_view request_path, std::span<const std::string> nonces) {
  // The shell hands over the URL's path; a query or fragment never names a file.
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  // "/docs/" becomes "/docs", and "/" becomes empty, which selects the index page below.
  if (path.ends_with('/')) path.remove_suffix(1);

  // path may become a view of this string, so it has to live until the lookups are done. Decoding
  // after the query is cut keeps an escaped "%3F" as part of the name.
  std::string decoded;
  if (path.find('%') != std::string_view::npos) {
    // Malformed escapes are kept as written: such a path can only fall back.
    auto d = core::util::percent_decode(path);
    if (d) {
      decoded = std::move(*d);
      path = decoded;
    }
  }
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.remove_prefix(1);
  }

  // For "/guide" the keys tried are "/guide", "/guide.html", "/guide/index.html" and
  // "/index.html". An unknown path thus gets the index page, and the error below needs a table
  // without one.
  const Asset* asset = table.find(path);
  if (!asset) asset = table.find(path, ".html");
  if (!asset) asset = table.find(path, "/index.html");
  if (!asset) asset = table.find_key("/index.html");
  if (!asset) {
    const std::string shown = core::util::lossy_utf8(request_path);
    core::util::log::Logger::get("quorvel_app::config::assets").error("asset not found", {{"path", shown}});
    return core::util::unexpected("asset not found: " + shown);
  }

  auto body = decode_asset(*asset);
  if (!body) {
    core::util::log::Logger::get("quorvel_app::config::assets").error(body.error());
    return core::util::unexpected(body.error());
  }

  ServedAsset out;
  out.key = std::string(asset->key);
  // The record's key is used, not the request: "/guide" answered by "/guide.html" must be typed as
  // HTML.
  out.mime_type = mime_type_for(asset->key, *body);
  if (asset->key.ends_with(".html")) {
    auto page_policy = policy.for_page(table.script_hashes(), nonces);
    if (!page_policy) return core::util::unexpected(page_policy.error());
    out.csp = page_policy->to_string();
  }
  // Moved last, because the MIME type above may be read from these bytes.
  out.body = std::move(*body);
  return out;
}

}  // namespace quorvel::app::config
