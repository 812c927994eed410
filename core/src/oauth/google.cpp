#include "oauth/google.hpp"

#include "oauth/google_client_defaults.hpp"
#include "persistence/store_file.hpp"
#include "util/home.hpp"

namespace quorvel::core::oauth {
namespace {

std::optional<GoogleClientCredentials> read_client_file(const std::optional<std::filesystem::path>& file) {
  if (!file) return std::nullopt;
  // A directory, an unreadable file, text that is not UTF-8 or not the record: all
  // mean "no usable file" and fall back to the default client without a word.
  auto text = persistence::read_store_file(*file);
  if (!text || !*text) return std::nullopt;
  auto creds = util::json::read<GoogleClientCredentials>(**text);
  if (!creds) return std::nullopt;
  return std::move(*creds);
}

}  // namespace

std::optional<std::filesystem::path> default_google_client_file() {
  auto home = util::home_dir();
  if (!home) return std::nullopt;
  return *home / ".quorvel" / "oauth" / "google-client.json";
}

GoogleOAuthProvider::GoogleOAuthProvider() : GoogleOAuthProvider(default_google_client_file()) {}

GoogleOAuthProvider::GoogleOAuthProvider(const std::optional<std::filesystem::path>& client_file)
    : scopes_{kGmailReadonlyScope, kCalendarScope, kDriveFileScope} {
  if (auto creds = read_client_file(client_file)) {
    client_id_ = std::move(creds->client_id);
    client_secret_ = util::SecretString(std::move(creds->client_secret));
  } else {
    client_id_ = build::kGoogleClientId;
    client_secret_ = util::SecretString(build::kGoogleClientSecret);
  }
}

}  // namespace quorvel::core::oauth
