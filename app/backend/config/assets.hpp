#pragma once
// The page's files carried inside the program: a constant table of
// Brotli-compressed records sorted by key, and the lookup the shell performs
// for every page request. Read-only after construction; safe to share between
// threads.
#include "config/csp.hpp"
#include "util/expected.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::app::config {

// One file: its page-relative path with a leading "/", its Brotli-compressed
// content and the size of the decoded file.
struct Asset {
  std::string_view key;
  std::span<const unsigned char> compressed;
  std::size_t decoded_size = 0;
};

// Records sorted by key (byte order), plus the script hashes of the content
// security policy ("'sha256-…'"), computed from the decoded scripts when the
// table was generated.
class AssetTable {
 public:
  constexpr AssetTable() = default;
  constexpr AssetTable(std::span<const Asset> assets, std::span<const std::string_view> script_hashes)
      : assets_(assets), script_hashes_(script_hashes) {}

  std::span<const Asset> assets() const { return assets_; }
  std::span<const std::string_view> script_hashes() const { return script_hashes_; }

  // The record whose key is exactly "/" + path + suffix (path without its
  // leading "/"); compares in place, allocating nothing.
  const Asset* find(std::string_view path, std::string_view suffix = {}) const;
  // The record with exactly this key.
  const Asset* find_key(std::string_view key) const;

  // True when the records are sorted by key and no key repeats.
  bool well_formed() const;

 private:
  std::span<const Asset> assets_;
  std::span<const std::string_view> script_hashes_;
};

// The decoded content of a record. Error: "asset {key} is damaged".
core::util::Expected<std::vector<std::uint8_t>> decode_asset(const Asset& asset);

// What a page request gets back.
struct ServedAsset {
  std::string key;                 // the record that answered
  std::vector<std::uint8_t> body;  // decoded bytes
  std::string mime_type;           // text types carry "; charset=utf-8"
  std::optional<std::string> csp;  // the page's policy, for HTML only
};

// The MIME type of a file, from its name's extension, else from its content.
std::string mime_type_for(std::string_view path, std::span<const std::uint8_t> content);

// The lookup for a requested path: a query or fragment is ignored, one
// trailing "/" is removed, the path is percent-decoded; an empty path becomes
// "index.html". Then the path, the path + ".html", the path + "/index.html" and
// "index.html" are tried in that order. An HTML answer carries `policy` with
// the table's script hashes and the given nonces added to "script-src".
// Errors: "asset not found: {path}" (logged), a damaged record, a bad nonce.
core::util::Expected<ServedAsset> serve_asset(const AssetTable& table, const ContentSecurityPolicy& policy,
                                              std::string_view request_path,
                                              std::span<const std::string> nonces = {});

}  // namespace quorvel::app::config
