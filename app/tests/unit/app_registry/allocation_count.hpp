// Counts the global operator new's calls on the calling thread while enabled.
#pragma once

#include <cstddef>

namespace quorvel::test {

extern thread_local bool count_allocations;
extern thread_local std::size_t allocations;

}  // namespace quorvel::test
