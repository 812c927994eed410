/*
 * Packs literal file contents with brotli into an AssetTable, and turns decoded bytes into text or
 * into a policy hash source. OwnedTable keeps the storage behind its records, so the object has to
 * live as long as tables made from it are used.
 */
#pragma once
// Small helpers for the asset-table tests: test tables built from plain files.
#include "config/assets.hpp"

#include <brotli/encode.h>

#include <sodium.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::app::config::testing {

inline std::vector<unsigned char> brotli(std::string_view data) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  // Holds the buffer's capacity on the way in and the number of bytes written on the way out, to
  // which the buffer is then cut.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data())) {
    throw std::runtime_error("brotli failed");
  }
  out.resize(size);
  return out;
}

// Owns the compressed bytes of a table given as sorted {key, content} pairs.
class OwnedTable {
 public:
  OwnedTable(std::initializer_list<std::pair<const char*, std::string>> files,
             std::vector<std::string_view> hashes = {})
      : hashes_(std::move(hashes)) {
    for (const auto& [key, content] : files) files_.emplace_back(key, content);
    for (const auto& [key, content] : files_) packed_.push_back(brotli(content));
    // The records come last, once files_ and packed_ have stopped growing: growth moves the
    // strings and would invalidate a view of a short key.
    for (std::size_t i = 0; i < files_.size(); ++i) {
      assets_.push_back(Asset{files_[i].first, packed_[i], files_[i].second.size()});
    }
  }
  AssetTable table() const { return AssetTable(assets_, hashes_); }
  // Lets a test damage a record, which must happen before table() is called.
  std::vector<Asset>& assets() { return assets_; }

 private:
  std::vector<std::pair<std::string, std::string>> files_;
  std::vector<std::string_view> hashes_;
  std::vector<std::vector<unsigned char>> packed_;
  std::vector<Asset> assets_;
};

inline std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// "'sha256-" + standard Base64 of SHA-256 + "'".
inline std::string csp_hash(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  // The length macro counts the terminating zero: 32 bytes give 44 characters plus 1, so the array
  // can be read as a C string.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

}  // namespace quorvel::app::config::testing
