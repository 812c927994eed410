#pragma once
// The built-in "drive" server: search, list a folder, read, upload and inspect files of
// the signed-in account's Google Drive (Drive API v3).
//
// A read receives no more of a file than the shown part needs (1 MiB of text plus what
// the cut and the charset need) and takes the full size from Content-Length or Drive's
// metadata; an upload's media type is checked before anything is sent.
//
// Thread-safety: see google.hpp.
#include "mcp/builtin/google.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::core::mcp::builtin {

class DriveHandler : public GoogleHandler {
 public:
  // Bytes of UTF-8 text a read shows at most.
  static constexpr std::size_t kContentLimit = 1048576;

  DriveHandler(boost::asio::any_io_executor ex, std::shared_ptr<oauth::OAuthManager> oauth,
               GoogleApiOptions options = {})
      : GoogleHandler(ex, std::move(oauth), std::move(options)) {}

  std::string id() const override { return "drive"; }
  types::InitializeResult server_info() const override;
  std::vector<types::ToolDefinition> list_tools() const override;
  boost::asio::awaitable<ToolOutcome> call_tool(std::string name, ToolArguments arguments) override;

  boost::asio::awaitable<ToolOutcome> drive_search(ToolArguments arguments) const;
  boost::asio::awaitable<ToolOutcome> drive_read(ToolArguments arguments) const;
  boost::asio::awaitable<ToolOutcome> drive_list(ToolArguments arguments) const;
  boost::asio::awaitable<ToolOutcome> drive_upload(ToolArguments arguments) const;
  boost::asio::awaitable<ToolOutcome> drive_get_info(ToolArguments arguments) const;

  // Begins with "text/" or holds json, xml, yaml, javascript, typescript, markdown or csv.
  static bool is_text_mime(std::string_view mime_type);
  // RFC 9110 media type: type "/" subtype, then "; name=value" parameters (token or
  // quoted-string), printable ASCII only.
  static bool valid_media_type(std::string_view text);
  // Drive's `size` text: an optional "+", then decimal digits that fit in 64 bits; else 0.
  static std::uint64_t parse_size(const Json& size);

  // A body read as text, up to what the cut needs.
  struct Fetched {
    std::string text;
    bool cut_short = false;                     // the transfer stopped before the end
    std::optional<std::uint64_t> content_length;  // as the server announced it
  };
  // The text cut to kContentLimit on a character boundary, with the note giving the
  // full length (the received text's, or for a body not received whole the announced
  // length, else `reported_size`).
  static std::string cut_content(const Fetched& fetched, std::uint64_t reported_size);

 private:
  std::string api_url(std::string_view path) const;
  boost::asio::awaitable<util::Expected<Fetched, BuiltinHandlerError>> api_get_text(std::string url,
                                                                                    util::SecretString token) const;
};

}  // namespace quorvel::core::mcp::builtin
