#pragma once
// The tokens of each provider in one owner-only JSON file, "<provider id>.json" in the
// store's directory (the directory "oauth" of the data directory). No cache: every call
// goes to the file system.
//
//   OAuthTokenStore store(data_dir / "oauth");
//   auto t = store.load("google");   // Expected<optional<OAuthTokens>>; none when no file
//   store.save("google", tokens);    // directory 0700, file 0600, atomic replace; a file
//                                    // that does not load is set aside first
//   store.remove("google");          // an absent file is success
//
// Errors are plain texts ("파일 읽기 실패: {}", "역직렬화 실패: {}", "디렉토리 생성 실패: {}",
// "직렬화 실패: {}", "파일 쓰기 실패: {}", "파일 삭제 실패: {}"); the OAuth layer wraps them
// as OAuthError::Storage. The provider id is used unchanged: callers pass only ids of
// registered providers.
//
// Thread-safety: no lock and no state beyond the directory; concurrent saves of one
// provider are not ordered (the later rename wins, a reader never sees a torn file).
#include "oauth/provider.hpp"
#include "util/expected.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvel::core::oauth {

class OAuthTokenStore {
 public:
  explicit OAuthTokenStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  util::Expected<std::optional<OAuthTokens>> load(std::string_view provider_id) const;
  util::Expected<void> save(std::string_view provider_id, const OAuthTokens& tokens) const;
  // (`delete` is a C++ keyword.)
  util::Expected<void> remove(std::string_view provider_id) const;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path path_of(std::string_view provider_id) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace quorvel::core::oauth
