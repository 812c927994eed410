#pragma once
// Requests and errors of the web-API HTTP client (client.hpp). Value types; not
// thread-safe. The checks and encoders here are pure and thread-safe.
#include "util/secret_string.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::core::util::http {

enum class Method { get, post, put, patch, delete_ };
std::string_view method_name(Method m);

struct Header {
  std::string name;
  std::string value;
  // Sensitive values (credentials) never reach a log line or an error text, and are
  // dropped when a redirect leads to another origin.
  bool sensitive = false;
};

struct FormField {
  std::string name;
  std::string value;
};

struct MultipartPart {
  std::string name;
  std::string content_type;
  std::string data;
  std::optional<std::string> filename;
};

struct Request {
  Method method = Method::get;
  std::string url;
  std::vector<Header> headers;  // sent in this order; a name may repeat
  // The body as sent, and the Content-Type it gets unless `headers` already name one.
  std::optional<std::string> body;
  std::string body_content_type;
  std::vector<MultipartPart> multipart;  // non-empty: a multipart/form-data body
  // Longest body accepted; overrides the client's. Unset: the client's.
  std::optional<std::size_t> max_body_bytes;
  // Body bytes received at most: the transfer stops there without an error, keeping
  // what came (Response::cut_short). Unset: the whole body.
  std::optional<std::size_t> receive_limit;

  Request() = default;
  Request(Method m, std::string u) : method(m), url(std::move(u)) {}

  // Appends a header; a second header of the same name is sent beside the first.
  Request& header(std::string name, std::string value);
  Request& sensitive_header(std::string name, const SecretString& value);
  // "Authorization: Bearer <token>", marked sensitive.
  Request& bearer(const SecretString& token);
  // "Authorization: Basic base64(user:password)", marked sensitive.
  Request& basic(std::string_view user, const SecretString& password);
  // Compact JSON; Content-Type "application/json" unless a header names one.
  Request& json(const nlohmann::json& value);
  Request& json_text(std::string text);
  // application/x-www-form-urlencoded, the fields in the given order.
  Request& form(const std::vector<FormField>& fields);
  Request& part(MultipartPart p);
  Request& body_limit(std::size_t max_bytes);

  bool has_header(std::string_view name) const;
};

// The client's failures, with the display texts its callers pass on.
struct Error {
  enum class Kind {
    builder,   // refused before any connection: bad URL or scheme, bad header
    send,      // no response head: connection, TLS, time-out before the head
    redirect,  // too many redirects, or a redirect to a URL that cannot be followed
    body,      // the head arrived, then the body broke off, ran into the time-out or over the cap
    decode,    // the body is not what was asked for (JSON)
  };
  Kind kind = Kind::builder;
  std::string url;     // the URL concerned, for send and redirect failures (no user info)
  std::string detail;  // libcurl's description, for diagnostics; never part of display()

  // "builder error", "error sending request for url (…)", "error following redirect for
  // url (…)", "request or response body error", "error decoding response body".
  std::string display() const;
  // True when no response head arrived (builder, send, redirect).
  bool no_answer() const { return kind == Kind::builder || kind == Kind::send || kind == Kind::redirect; }
};

// Header names are RFC 9110 tokens; values hold no control character but HTAB.
// ASCII case-insensitive equality, as header names compare.
bool header_name_equal(std::string_view a, std::string_view b);

bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

// WHATWG application/x-www-form-urlencoded: A-Z a-z 0-9 * - . _ kept, space as "+",
// every other byte as %XX (upper case).
std::string form_urlencode(std::string_view s);
std::string form_body(const std::vector<FormField>& fields);

// A URL with its user name and password left out (for texts and logs).
std::string url_for_display(const std::string& url);

}  // namespace quorvel::core::util::http
