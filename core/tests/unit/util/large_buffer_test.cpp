// Prefaulter: pages faulted in ahead of a writer keep every byte the writer put there,
// and zero where it wrote nothing.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "util/large_buffer.hpp"

namespace {

using quorvel::core::util::Prefaulter;

struct Mapping {
  explicit Mapping(size_t n) : size(n) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  ~Mapping() {
    if (data) ::munmap(data, size);
  }
  uint8_t* data;
  size_t size;
};

uint8_t pattern(size_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 12)); }

TEST(Prefaulter, BytesWrittenWhileItRunsStayAndTheRestStaysZero) {
  // Odd bounds: the range starts and ends inside a page.
  struct Case {
    size_t offset, length;
  };
  for (const Case c : {Case{0, size_t{24} << 20}, Case{100, (size_t{24} << 20) - 333}}) {
    SCOPED_TRACE(c.offset);
    Mapping m(size_t{25} << 20);
    ASSERT_NE(m.data, nullptr);
    uint8_t* base = m.data + c.offset;
    {
      Prefaulter pre(base, c.length);
      // The writer fills the first half as the prefaulter goes, every other 4 KiB block.
      for (size_t i = 0; i < c.length / 2; ++i) {
        if ((i / 4096) % 2 == 0) base[i] = pattern(i);
      }
    }
    for (size_t i = 0; i < c.length; ++i) {
      const uint8_t want = i < c.length / 2 && (i / 4096) % 2 == 0 ? pattern(i) : 0;
      if (base[i] != want) FAIL() << "byte " << i << " is " << int(base[i]) << ", want " << int(want);
    }
  }
}

}  // namespace
