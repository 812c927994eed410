#include "util/large_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace quorvel::core::util {

namespace {

constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;

std::uintptr_t page_size() {
  static const std::uintptr_t size = [] {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::uintptr_t>(p) : std::uintptr_t{4096};
  }();
  return size;
}

}  // namespace

void advise_huge_pages(void* data, std::size_t size) {
  if (data == nullptr || size < 2 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + size) & ~(kHuge - 1);
  if (last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

Prefaulter::Prefaulter(void* data, std::size_t size) {
  if (data == nullptr || size < kMinSize) return;
  const std::uintptr_t page = page_size();
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // madvise takes whole pages: the ones that lie inside the range.
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + size) & ~(page - 1);
  if (last <= first) return;
  try {
    thread_ = std::thread([this, first, last] {
      // Steps end on 2 MiB boundaries, so each can be one huge page.
      for (std::uintptr_t at = first; at < last && !stop_.load(std::memory_order_relaxed);) {
        const std::uintptr_t end = std::min(last, (at + kHuge) & ~(kHuge - 1));
        // Write-populating maps zeroed pages where none are yet and leaves present
        // pages (and their bytes) alone. Unsupported (before Linux 5.14): stop.
        if (::madvise(reinterpret_cast<void*>(at), end - at, MADV_POPULATE_WRITE) != 0) return;
        at = end;
      }
    });
  } catch (const std::system_error&) {
    // No thread: the owner touches the pages itself, as without a prefaulter.
  }
}

Prefaulter::~Prefaulter() { stop(); }

void Prefaulter::stop() {
  stop_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
}

}  // namespace quorvel::core::util
