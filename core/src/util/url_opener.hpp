#pragma once
// Hands a web address to the desktop's default handler.
//
// Only http and https addresses are handed over: the opener would act on anything else as
// well (a local file, a program's own scheme, an option such as "-x"). The opener is
// `xdg-open URL`, or `gio open URL` when there is no xdg-open, found on PATH and started
// with an argument vector (no shell), with the address as one argument, standard streams
// on /dev/null and no other descriptors, in a session of its own. The call waits for the
// opener to finish, not for the browser it starts.
//
// Thread-safety: blocking; call it from the blocking pool. Reentrant.
#include "util/expected.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core::util {

// "http://" or "https://" (scheme in any case) with a host part, no white space or
// control characters, valid UTF-8.
bool is_web_url(std::string_view url);

// Errors: "http 또는 https 주소만 열 수 있습니다" for any other string; "no launcher worked,
// at least one error" when no opener could be started; "<opener> exited with status N" or
// "<opener> was ended by signal N" when it failed.
Expected<void, std::string> open_web_url(std::string_view url);

// Starts `program` (found on PATH) with `args` as its argument vector, no shell, in the
// same way, and waits for it. Errors as above, with the program's name.
Expected<void, std::string> run_opener(const std::string& program, const std::vector<std::string>& args);

// Who opens a sign-in page: the desktop's default handler in the program; tests put a
// browser of their own in its place. Blocking, like open_web_url; implementations
// must allow calls from several threads.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual Expected<void, std::string> open(std::string_view url) const = 0;
};

// open_web_url.
class SystemUrlOpener final : public UrlOpener {
 public:
  Expected<void, std::string> open(std::string_view url) const override { return open_web_url(url); }
};

}  // namespace quorvel::core::util
