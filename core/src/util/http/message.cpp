/*
 * Fills in a Request through chained setters and holds the checks, encoders and error texts that
 * go with it. The body setters replace one another: json, json_text and form drop the multipart
 * parts, and part drops the body, so the last kind set is the one sent. Credentials go in with the
 * sensitive mark already on. Names and values are stored unchecked here; valid_header_name and
 * valid_header_value are separate calls.
 */
#include "util/http/message.hpp"

#include "util/text.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>

#include <memory>

namespace quorvel::core::util::http {
namespace {


// Takes an unsigned char so that bytes from 0x80 up stay above the ranges and are refused.
bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

struct MessageUrlCloser {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

bool header_name_equal(std::string_view a, std::string_view b) { return iequals_ascii(a, b); }

std::string_view method_name(Method m) {
  switch (m) {
    case Method::get: return "GET";
    case Method::post: return "POST";
    case Method::put: return "PUT";
    case Method::patch: return "PATCH";
    case Method::delete_: return "DELETE";
  }
  // Reached only by a value outside the enumerators.
  return "GET";
}

Request& Request::header(std::string name, std::string value) {
  headers.push_back(Header{std::move(name), std::move(value), false});
  return *this;
}

Request& Request::sensitive_header(std::string name, const SecretString& value) {
  headers.push_back(Header{std::move(name), value.expose(), true});
  return *this;
}

Request& Request::bearer(const SecretString& token) {
  headers.push_back(Header{"Authorization", "Bearer " + token.expose(), true});
  return *this;
}

Request& Request::basic(std::string_view user, const SecretString& password) {
  SecretString plain(std::string(user) + ":" + password.expose());
  // The encoded length counts a terminating NUL: "a:b" is 3 bytes, so 4 characters and the NUL
  // make 5, cut back to 4 below.
  std::string encoded(sodium_base64_encoded_len(plain.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(plain.expose().data()),
                    plain.size(), sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(encoded.size() - 1);  // the terminating NUL
  headers.push_back(Header{"Authorization", "Basic " + encoded, true});
  // Must follow the header line, since the move takes the text out of encoded.
  SecretString wipe(std::move(encoded));
  return *this;
}

Request& Request::json(const nlohmann::json& value) {
  // Replacing invalid UTF-8 keeps dump() from throwing on text that came from outside.
  return json_text(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The text goes out as it is; nothing here checks that it is JSON.
Request& Request::json_text(std::string text) {
  body = std::move(text);
  body_content_type = "application/json";
  multipart.clear();
  return *this;
}

Request& Request::form(const std::vector<FormField>& fields) {
  body = form_body(fields);
  body_content_type = "application/x-www-form-urlencoded";
  multipart.clear();
  return *this;
}

Request& Request::part(MultipartPart p) {
  body.reset();
  body_content_type.clear();
  multipart.push_back(std::move(p));
  return *this;
}

Request& Request::body_limit(std::size_t max_bytes) {
  max_body_bytes = max_bytes;
  return *this;
}

bool Request::has_header(std::string_view name) const {
  for (const auto& h : headers)
    if (header_name_equal(h.name, name)) return true;
  return false;
}

std::string Error::display() const {
  switch (kind) {
    case Kind::builder: return "builder error";
    case Kind::send: return url.empty() ? "error sending request" : fmt::format("error sending request for url ({})", url);
    case Kind::redirect:
      return url.empty() ? "error following redirect" : fmt::format("error following redirect for url ({})", url);
    case Kind::body: return "request or response body error";
    case Kind::decode: return "error decoding response body";
  }
  return "builder error";
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_tchar(c)) return false;
  return true;
}

// CR and LF are refused, so a value cannot end its line and start another header. Bytes from 0x80
// up and an empty value pass.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

std::string form_urlencode(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three output bytes per input byte is the worst case, so the loop does not reallocate.
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first: '/' is 0x2F and becomes "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string form_body(const std::vector<FormField>& fields) {
  std::string out;
  for (const auto& f : fields) {
    // Every field adds at least "=", so out is empty only before the first one. The fields a="1 2"
    // and b="" give "a=1+2&b=".
    if (!out.empty()) out += '&';
    out += form_urlencode(f.name);
    out += '=';
    out += form_urlencode(f.value);
  }
  return out;
}

// A URL that does not parse gives an empty string rather than the input, which might still hold a
// password; Error::display then leaves out the URL clause.
std::string url_for_display(const std::string& url) {
  std::unique_ptr<CURLU, MessageUrlCloser> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::string();
  // A null part removes it from the handle.
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return std::string();
  // Copied first, because libcurl's buffer has to go back through curl_free.
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace quorvel::core::util::http
