#pragma once
// Whole files held in memory (transfers) are hundreds of MiB of fresh memory, and on a
// virtual machine the first touch of each 4 KiB page is what such a buffer costs most.
// advise_huge_pages asks the kernel for 2 MiB pages on a reserved, untouched range; it
// is only a hint (no effect on small ranges or where transparent huge pages are off).
#include <cstddef>
#include <exception>

namespace quorvel::core::util {

void advise_huge_pages(void* data, std::size_t size);

// reserve(n) on a vector or string, then the hint on its whole capacity. A reservation
// that cannot be made is left out (the buffer then grows as usual).
template <class Buffer>
void reserve_large(Buffer& buffer, std::size_t n) {
  if (n <= buffer.capacity()) return;
  try {
    buffer.reserve(n);
  } catch (const std::exception&) {
    return;
  }
  advise_huge_pages(buffer.data(), buffer.capacity());
}

}  // namespace quorvel::core::util
