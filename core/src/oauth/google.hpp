#pragma once
// The Google sign-in provider: its id, display name, the three scopes a sign-in asks for
// and the OAuth client it signs in with.
//
// The client is read from "google-client.json" ({"client_id": "...", "client_secret":
// "..."}, other members ignored) in the directory "oauth" of ~/.quorvel when that file
// is usable; otherwise the build's default client is used (the build settings
// QUORVEL_GOOGLE_CLIENT_ID and QUORVEL_GOOGLE_CLIENT_SECRET), silently. The file is
// read once, at construction.
//
// Immutable after construction; safe to share between threads.
#include "oauth/provider.hpp"
#include "util/secret_string.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::core::oauth {

// The content of the client settings file.
struct GoogleClientCredentials {
  std::string client_id;
  std::string client_secret;
};

inline auto json_schema(util::json::Tag<GoogleClientCredentials>) {
  namespace j = util::json;
  return j::record<GoogleClientCredentials>("GoogleClientCredentials",
                                            j::required("client_id", &GoogleClientCredentials::client_id),
                                            j::required("client_secret", &GoogleClientCredentials::client_secret));
}

inline constexpr const char* kGmailReadonlyScope = "https://www.googleapis.com/auth/gmail.readonly";
inline constexpr const char* kCalendarScope = "https://www.googleapis.com/auth/calendar";
inline constexpr const char* kDriveFileScope = "https://www.googleapis.com/auth/drive.file";

// ~/.quorvel/oauth/google-client.json; none when no home directory is known.
std::optional<std::filesystem::path> default_google_client_file();

class GoogleOAuthProvider final : public OAuthProvider {
 public:
  // Reads the client settings file under the user's home directory.
  GoogleOAuthProvider();
  // Reads the given client settings file (none: the default client).
  explicit GoogleOAuthProvider(const std::optional<std::filesystem::path>& client_file);

  std::string_view id() const override { return "google"; }
  std::string_view display_name() const override { return "Google"; }
  const std::vector<std::string>& scopes() const override { return scopes_; }

  const std::string& client_id() const { return client_id_; }
  const util::SecretString& client_secret() const { return client_secret_; }

 private:
  std::vector<std::string> scopes_;
  std::string client_id_;
  util::SecretString client_secret_;
};

}  // namespace quorvel::core::oauth
