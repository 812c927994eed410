#include "oauth/store.hpp"

#include "persistence/store_file.hpp"
#include "util/atomic_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::core::oauth {

std::filesystem::path OAuthTokenStore::path_of(std::string_view provider_id) const {
  return dir_ / fmt::format("{}.json", provider_id);
}

util::Expected<std::optional<OAuthTokens>> OAuthTokenStore::load(std::string_view provider_id) const {
  auto text = persistence::read_store_file(path_of(provider_id));
  if (!text) return util::unexpected(fmt::format("파일 읽기 실패: {}", text.error().message));
  if (!*text) return std::optional<OAuthTokens>();
  auto tokens = util::json::read<OAuthTokens>(**text);
  if (!tokens) return util::unexpected(fmt::format("역직렬화 실패: {}", tokens.error()));
  return std::optional<OAuthTokens>(std::move(*tokens));
}

util::Expected<void> OAuthTokenStore::save(std::string_view provider_id, const OAuthTokens& tokens) const {
  if (auto made = util::create_private_dir(dir_); !made) {
    return util::unexpected(fmt::format("디렉토리 생성 실패: {}", made.error()));
  }
  // A file that cannot be read or parsed may still hold what the user needs: it is
  // renamed aside (with a WARN) rather than overwritten. A directory in its place is
  // left alone, and the write fails.
  std::error_code kind_ec;
  const bool is_directory = std::filesystem::is_directory(std::filesystem::symlink_status(path_of(provider_id), kind_ec));
  if (auto existing = load(provider_id); !existing && !is_directory) {
    if (auto aside = persistence::set_aside_unreadable(path_of(provider_id)); !aside) {
      return util::unexpected(fmt::format("파일 쓰기 실패: {}", aside.error().message));
    }
  }
  // The writer cannot fail on these members (texts are decoded lossily, never thrown on).
  const std::string text = util::json::write_pretty(tokens);
  // A new 0600 file renamed over the old one: a wider mode on the old file goes with it.
  if (auto written = util::write_file_atomic(path_of(provider_id), text); !written) {
    return util::unexpected(fmt::format("파일 쓰기 실패: {}", written.error()));
  }
  return {};
}

util::Expected<void> OAuthTokenStore::remove(std::string_view provider_id) const {
  const std::filesystem::path path = path_of(provider_id);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (::unlink(path.c_str()) != 0) return util::unexpected(fmt::format("파일 삭제 실패: {}", std::system_category().message(errno)));
  return {};
}

}  // namespace quorvel::core::oauth
