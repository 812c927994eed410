// The replaced global operator new and delete live in a file of their own: where a caller
// sees their bodies, gcc inlines the free() into it and pairs it with the operator new it
// does not see as if the two were mismatched.
#include "allocation_count.hpp"

#include <cstdlib>
#include <new>

namespace quorvel::test {

thread_local bool count_allocations = false;
thread_local std::size_t allocations = 0;

}  // namespace quorvel::test

void* operator new(std::size_t n) {
  if (quorvel::test::count_allocations) ++quorvel::test::allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
