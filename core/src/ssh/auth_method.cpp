/*
 * Reads a login method from its tagged JSON form and resolves a leading tilde in a key path.
 * from_json() checks the tag first and then that variant's members, returning the first failure as
 * text. It leaves the path as written: expand_tilde() is a separate step for the caller.
 */
#include "ssh/auth_method.hpp"

#include <nlohmann/json.hpp>

#include "util/home.hpp"
#include "util/utf8.hpp"

namespace quorvel::core::ssh {

namespace {

std::optional<std::string> home_directory() {
  auto h = util::home_dir();
  if (!h) return std::nullopt;
  return util::lossy_utf8(h->string());
}

// A required string member; the error never quotes the value (it may be a secret).
util::Expected<std::string> string_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return util::unexpected(std::string("missing field `") + key + "`");
  if (!it->is_string()) return util::unexpected(std::string("invalid type for `") + key + "`, expected a string");
  return it->get<std::string>();
}

}  // namespace

util::Expected<AuthMethod> AuthMethod::from_json(const nlohmann::json& value) {
  if (!value.is_object()) return util::unexpected("invalid type, expected internally tagged enum AuthMethod");
  auto tag = string_member(value, "type");
  if (!tag) return util::unexpected(tag.error());
  if (*tag == "password") {
    auto pw = string_member(value, "password");
    if (!pw) return util::unexpected(pw.error());
    return AuthMethod::password(util::SecretString(std::move(*pw)));
  }
  if (*tag == "key_file") {
    auto path = string_member(value, "path");
    if (!path) return util::unexpected(path.error());
    std::optional<util::SecretString> passphrase;
    // A missing member and null both mean no passphrase, while an empty string is kept as a
    // passphrase that is present.
    if (auto it = value.find("passphrase"); it != value.end() && !it->is_null()) {
      if (!it->is_string()) return util::unexpected("invalid type for `passphrase`, expected a string");
      passphrase = util::SecretString(it->get<std::string>());
    }
    return AuthMethod::key_file(std::move(*path), std::move(passphrase));
  }
  return util::unexpected("unknown variant `" + util::lossy_utf8(*tag) + "`, expected `password` or `key_file`");
}

AuthMethod AuthMethod::expand_tilde() const {
  const auto* key = as_key_file();
  if (!key) return *this;
  const std::string& p = key->path;
  // rfind() from position 0 can match only at the start, so this is a prefix test.
  if (p != "~" && p.rfind("~/", 0) != 0) return *this;
  auto home = home_directory();
  if (!home) return *this;
  std::string expanded = *home;
  if (p != "~") {
    // "~/.ssh/id" with home "/home/u" gives "/home/u/.ssh/id"; a home of "/" already ends in a
    // slash and gets no second one. A bare "~" skips this and yields the home itself.
    if (expanded.empty() || expanded.back() != '/') expanded += '/';
    expanded += p.substr(2);
  }
  return AuthMethod::key_file(std::move(expanded), key->passphrase);
}

}  // namespace quorvel::core::ssh
