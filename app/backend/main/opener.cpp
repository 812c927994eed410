/*
 * Vets the text of a URL in a fixed order and, once it passes, starts the desktop's opener on it.
 * Each refusal returns at once with its reason, so later checks lean on earlier ones: the text is
 * non-empty before its first character is read, and the scheme is well formed before it is lowered
 * and compared. The opener gets the checked copy, never the caller's view.
 */
#include "main/opener.hpp"

#include "util/log.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace quorvel::app::shell {

core::util::Expected<std::string> check_external_url(std::string_view url) {
  using core::util::unexpected;
  if (url.empty()) return unexpected("refused URL: empty");
  // Compared as unsigned, so UTF-8 bytes (0x80 and up) pass; as negative chars they would count as
  // control characters.
  if (std::any_of(url.begin(), url.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
      })) {
    return unexpected("refused URL: white space or control characters");
  }
  // The opener would read such an argument as an option.
  if (url.front() == '-') return unexpected("refused URL: leading '-'");
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return unexpected("refused URL: not an absolute URL");
  std::string scheme(url.substr(0, colon));
  const bool valid_scheme = std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                            std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
                              return std::isalnum(c) || c == '+' || c == '-' || c == '.';
                            });
  if (!valid_scheme) return unexpected("refused URL: not an absolute URL");
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "http" || scheme == "https") {
    const std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return unexpected("refused URL: no host");
    // For "//u@h:80/p" the search stops at 8, giving "u@h:80", and the next line leaves "h:80".
    // Without a delimiter, npos - 2 is still longer than the text, so the rest is taken whole.
    std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty() || authority.front() == ':') return unexpected("refused URL: no host");
    return std::string(url);
  }
  if (scheme == "mailto") return std::string(url);
  return unexpected("refused URL: scheme " + scheme + " is not opened outside the app");
}

core::util::Expected<void> open_external(std::string_view url) {
  auto checked = check_external_url(url);
  if (!checked) return core::util::unexpected(checked.error());
  std::string program = "xdg-open";
  // The pointers borrow from program and checked, which must outlive the spawn call.
  std::vector<char*> argv{program.data(), checked->data(), nullptr};
  GError* error = nullptr;
  // No DO_NOT_REAP flag: GLib reaps the opener. Descriptors beyond 0-2 are closed.
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    return core::util::unexpected("opener failed: " + why);
  }
  core::util::log::Logger::get("quorvel_app::shell").info("외부 URL 열기", {{"scheme", std::string(url.substr(0, url.find(':')))}});
  return {};
}

}  // namespace quorvel::app::shell
