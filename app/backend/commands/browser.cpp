// Opening a web address in the user's browser (the port-forwarding panel's links).
#include "commands/commands.hpp"
#include "util/blocking.hpp"
#include "util/url_opener.hpp"

#include <fmt/format.h>

namespace quorvel::app::commands {

namespace {

constexpr const char* kOpenFailed = "브라우저 열기 실패: {}";

struct OpenArgs {
  std::string url;
};

boost::asio::awaitable<CommandResult> open_in_browser(CommandContext, OpenArgs args) {
  // Waits for the opener (not the browser) on the blocking pool.
  auto open = [url = std::move(args.url)] { return core::util::open_web_url(url); };
  auto op = core::util::run_blocking(std::move(open));
  auto opened = co_await std::move(op);
  if (!opened) co_return core::util::unexpected(fmt::format(kOpenFailed, opened.error()));
  co_return RawJson::null();
}

}  // namespace

void register_browser_commands(Registry& registry) {
  registry.add_task<OpenArgs>("open_in_browser", {arg("url", &OpenArgs::url)}, &open_in_browser, shape::null());
}

}  // namespace quorvel::app::commands
