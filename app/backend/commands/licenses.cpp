// The notice of the open-source components the program is built from: the libraries the
// back end links (cmake/Dependencies.cmake, the desktop shell's GTK and WebKitGTK) and the
// packages the page bundles (app/package.json). Only direct dependencies.
#include "commands/commands.hpp"

#include <nlohmann/json.hpp>

namespace quorvel::app::commands {

namespace {

// Markdown in a raw string: line breaks, pipes and backslashes reach the page exactly as typed,
// and indenting a row would indent it in the notice too. The literal ends at the first closing
// parenthesis directly followed by a double quote, so a row containing that pair would need a
// custom delimiter. The braces in {fmt} are plain text, since this is not used as a format string.
constexpr const char* kThirdPartyLicenses = R"(# 서드파티 라이선스

Quorvel은 아래의 오픈소스 라이브러리를 사용합니다.

## 백엔드 (C++)

| 라이브러리 | 라이선스 | 링크 |
|---|---|---|
| Boost (Asio, Beast) | BSL-1.0 | https://www.boost.org |
| nlohmann/json | MIT | https://github.com/nlohmann/json |
| {fmt} | MIT | https://github.com/fmtlib/fmt |
| spdlog | MIT | https://github.com/gabime/spdlog |
| libcurl | curl | https://curl.se |
| OpenSSL | Apache-2.0 | https://www.openssl.org |
| libsodium | ISC | https://github.com/jedisct1/libsodium |
| RE2 | BSD-3-Clause | https://github.com/google/re2 |
| ICU | Unicode-DFS-2016 | https://icu.unicode.org |
| libssh | LGPL-2.1-or-later | https://www.libssh.org |
| libsecret | LGPL-2.1-or-later | https://gitlab.gnome.org/GNOME/libsecret |
| libxcb | MIT | https://xcb.freedesktop.org |
| libpng | libpng-2.0 | http://www.libpng.org/pub/png/libpng.html |
| Brotli | MIT | https://github.com/google/brotli |
| GTK 3 | LGPL-2.1-or-later | https://www.gtk.org |
| WebKitGTK | LGPL-2.1-or-later, BSD-2-Clause | https://webkitgtk.org |

## 프론트엔드 (TypeScript)

| 라이브러리 | 라이선스 | 링크 |
|---|---|---|
| React | MIT | https://github.com/facebook/react |
| React DOM | MIT | https://github.com/facebook/react |
| lucide-react | ISC | https://github.com/lucide-icons/lucide |
| Tailwind CSS | MIT | https://github.com/tailwindlabs/tailwindcss |
| @xterm/xterm | MIT | https://github.com/xtermjs/xterm.js |
| @xterm/addon-fit | MIT | https://github.com/xtermjs/xterm.js |
| @xterm/addon-search | MIT | https://github.com/xtermjs/xterm.js |
| @xterm/addon-serialize | MIT | https://github.com/xtermjs/xterm.js |
| @xterm/addon-unicode11 | MIT | https://github.com/xtermjs/xterm.js |
| @xterm/addon-webgl | MIT | https://github.com/xtermjs/xterm.js |

---

이 목록은 직접 의존성만 포함합니다. 간접 의존성의 라이선스는 각 라이브러리의 저장소에서 확인할 수 있습니다.
)";

boost::asio::awaitable<CommandResult> get_third_party_licenses(CommandContext, NoArgs) {
  // Wrapping the text in nlohmann::json makes it one JSON string, with its line breaks and quotes
  // escaped. Putting it into RawJson directly would send bare Markdown, which is not valid JSON.
  co_return RawJson::of(nlohmann::json(kThirdPartyLicenses));
}

}  // namespace

void register_license_commands(Registry& registry) {
  // The declared shape is a plain string, so turning the notice into structured rows would mean
  // changing this shape together with the body.
  registry.add_task<NoArgs>("get_third_party_licenses", {}, &get_third_party_licenses, shape::string());
}

}  // namespace quorvel::app::commands
