#pragma once
// Runs a function in a forked child, as an unprivileged user when the test runs as
// root (root ignores file permissions, so a read-only directory only bites others),
// and returns the text the function produced.
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

namespace quorvel::test {

struct Unprivileged {
  uid_t uid;
  gid_t gid;
};

// "nobody" when running as root, else the current user.
Unprivileged unprivileged_user();

// Runs fn in a child with that user's ids; its result, or none when the child failed.
std::optional<std::string> run_as(const Unprivileged& user, const std::function<std::string()>& fn);

// Runs fn in a child that sees an empty directory in place of the account's home (the
// user database's, which libraries such as libssh read instead of HOME), through a
// private mount namespace: the account's own files are neither read nor touched. None
// when the child failed; then *unsupported says whether the namespace was refused
// (it needs CAP_SYS_ADMIN).
std::optional<std::string> run_with_empty_home(const std::function<std::string()>& fn, bool* unsupported);

}  // namespace quorvel::test
