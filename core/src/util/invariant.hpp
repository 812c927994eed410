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

namespace quorvel::core::util::detail {

[[noreturn]] inline void invariant_broken(const char* condition, const char* file, unsigned line,
                                         const char* function) noexcept {
  std::fprintf(stderr, "quorvel: invariant broken: %s\n  at %s:%u, in %s\n", condition, file, line, function);
  std::fflush(stderr);
  std::abort();
}

}  // namespace quorvel::core::util::detail

// Variadic so that a condition holding a comma (a template's arguments) needs no parentheses.
// __PRETTY_FUNCTION__ rather than std::source_location: clang before 15 has none with libstdc++.
#define QUORVEL_INVARIANT(...)                                                                   \
  ((__VA_ARGS__) ? static_cast<void>(0)                                                          \
                 : ::quorvel::core::util::detail::invariant_broken(#__VA_ARGS__, __FILE__, __LINE__, \
                                                                   __PRETTY_FUNCTION__))
