#pragma once
// The built-in "calendar" server: list, read, create, update and delete events of the
// signed-in account's primary Google calendar (Calendar API v3).
//
// Thread-safety: see google.hpp.
#include "mcp/builtin/google.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace quorvel::core::mcp::builtin {

// RFC 3339 in UTC with the offset "+00:00": no fraction when it is zero, else 3, 6 or 9
// digits (whole milliseconds, whole microseconds, otherwise).
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

class CalendarHandler : public GoogleHandler {
 public:
  static constexpr std::string_view kBasePath = "/calendar/v3/calendars/primary";
  // The default window of the listing, from now on.
  static constexpr std::chrono::seconds kDefaultWindow{604800};

  CalendarHandler(boost::asio::any_io_executor ex, std::shared_ptr<oauth::OAuthManager> oauth,
                  GoogleApiOptions options = {})
      : GoogleHandler(ex, std::move(oauth), std::move(options)) {}

  std::string id() const override { return "calendar"; }
  types::InitializeResult server_info() const override;
  std::vector<types::ToolDefinition> list_tools() const override;
  boost::asio::awaitable<ToolOutcome> call_tool(std::string name, ToolArguments arguments) override;

  boost::asio::awaitable<ToolOutcome> calendar_list_events(ToolArguments arguments) const;
  boost::asio::awaitable<ToolOutcome> calendar_get_event(ToolArguments arguments) const;
  boost::asio::awaitable<ToolOutcome> calendar_create_event(ToolArguments arguments) const;
  boost::asio::awaitable<ToolOutcome> calendar_update_event(ToolArguments arguments) const;
  boost::asio::awaitable<ToolOutcome> calendar_delete_event(ToolArguments arguments) const;

 private:
  std::string url(std::string_view path) const;
  // POST (or PATCH) of the JSON body: the answer as JSON; DELETE: the answer unread.
  boost::asio::awaitable<ApiAnswer> api_post(util::SecretString token, std::string path, Json body,
                                             util::http::Method method = util::http::Method::post) const;
  boost::asio::awaitable<ApiAnswer> api_delete(util::SecretString token, std::string path) const;
};

}  // namespace quorvel::core::mcp::builtin
