#pragma once
// Checks of what this program promises itself, kept in every build (NDEBUG does not
// remove them): a broken one is a fault here, and going on would act on a lie (a dead
// iterator, a counter gone negative). It prints the condition, where it sits and the
// function, then aborts.
//
//   auto it = lanes.find(key);
//   QUORVEL_INVARIANT(it != lanes.end());  // the key stays while its lane runs
//
// Never for what comes from outside (peers, files, the page): that gets an error. The
// condition is evaluated once. Thread-safe.
#include <cstdio>
#include <cstdlib>
#include <source_location>

namespace quorvel::core::util::detail {

[[noreturn]] inline void invariant_broken(const char* condition, const std::source_location& where) noexcept {
  std::fprintf(stderr, "quorvel: invariant broken: %s\n  at %s:%u, in %s\n", condition, where.file_name(),
               static_cast<unsigned>(where.line()), where.function_name());
  std::fflush(stderr);
  std::abort();
}

}  // namespace quorvel::core::util::detail

// Variadic so that a condition holding a comma (a template's arguments) needs no parentheses.
#define QUORVEL_INVARIANT(...)                                                              \
  ((__VA_ARGS__) ? static_cast<void>(0)                                                     \
                 : ::quorvel::core::util::detail::invariant_broken(#__VA_ARGS__,            \
                                                                   ::std::source_location::current()))
