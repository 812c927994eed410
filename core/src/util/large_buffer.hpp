#pragma once
// Whole files held in memory (transfers) are hundreds of MiB of fresh memory, and on a
// virtual machine the first touch of each page is what such a buffer costs most.
// advise_huge_pages asks the kernel for 2 MiB pages on a reserved, untouched range; it
// is only a hint (no effect on small ranges or where transparent huge pages are off).
// A Prefaulter makes that first touch on a thread of its own, ahead of the code that
// fills the buffer, so the cost overlaps with the filling (network reads) instead of
// adding to it.
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>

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

// Faults in [data, data + size) from the front, 2 MiB at a time, without changing a
// byte: the owner may write into the range meanwhile. Ranges below kMinSize are left
// alone. The range must stay mapped until stop() returned (the destructor stops too).
// Where the kernel cannot populate a range this does nothing.
class Prefaulter {
 public:
  static constexpr std::size_t kMinSize = std::size_t{8} << 20;

  Prefaulter(void* data, std::size_t size);
  ~Prefaulter();
  Prefaulter(const Prefaulter&) = delete;
  Prefaulter& operator=(const Prefaulter&) = delete;

  // Ends the work early and returns once the thread is done (at most one step later).
  void stop();

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quorvel::core::util
