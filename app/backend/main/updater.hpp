#pragma once
// The self-updater on Linux: the manifest and the new program come over https only, the
// file is checked against the configured minisign key before anything is touched, and
// the installed program is replaced atomically (a failure at any step leaves it as it
// was).
//
//   Settings s{.endpoints = {...}, .pubkey = "<Base64 of the key file>", .current_version = "0.2.13",
//              .installed = "/usr/bin/quorvel"};
//   auto offered = check(s);                     // an Update, nullopt, or the error text
//   if (offered && *offered) download_and_install(s, **offered, [](const nlohmann::json& e) { ... });
//
// Manifest: {"version", "notes", "pub_date", "platforms": {"<target>": {"signature", "url"}}},
// `signature` the Base64 of the minisign signature file. Progress events:
// {"event":"Started","data":{"contentLength":n}} (no contentLength when the server sent
// none), {"event":"Progress","data":{"chunkLength":n}}, {"event":"Finished"}.
//
// Both calls block on the network: run them off the main thread. Thread-safe (no shared
// state).
#include "util/expected.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::app::shell::updater {

inline constexpr std::string_view kLinuxTarget = "linux-x86_64";

struct Settings {
  std::vector<std::string> endpoints;  // the first one is asked
  std::string pubkey;                  // Base64 of the two-line minisign public-key file
  std::string current_version;
  std::string target = std::string(kLinuxTarget);
  std::filesystem::path installed;  // the program file that an install replaces
  std::optional<std::string> ca_file;  // trust exactly these certificates (tests)
  std::chrono::milliseconds timeout{std::chrono::minutes(10)};
  std::size_t max_download_bytes = std::size_t(1) << 30;
};

struct Update {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // Base64 of the signature file
};

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// The key from the Base64 text of its two-line file (or from the bare key line).
core::util::Expected<PublicKey> parse_public_key(std::string_view base64_file);

// Checks a minisign signature file (its text) of `data`: the prehashed form, the key id,
// the signature of the data's BLAKE2b-512 hash and the signature over the trusted comment.
core::util::Expected<void> verify_signature(const PublicKey& key, std::string_view signature_file,
                                            std::string_view data);

// <0, 0, >0 as a is older, equal or newer than b ("1.2.3", "v1.2.3-beta.1", build metadata
// ignored); an error for a text that is no version.
core::util::Expected<int> compare_versions(std::string_view a, std::string_view b);

// nullopt when nothing newer is offered for the target, or when no endpoint or key is set.
core::util::Expected<std::optional<Update>> check(const Settings& settings);

using Progress = std::function<void(const nlohmann::json& event)>;

core::util::Expected<void> download_and_install(const Settings& settings, const Update& update,
                                                const Progress& progress);

}  // namespace quorvel::app::shell::updater
