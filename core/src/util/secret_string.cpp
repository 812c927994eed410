#include "util/secret_string.hpp"

#include <sodium.h>

namespace quorvel::core::util {

void SecretString::wipe() noexcept {
  // Whole capacity: a shorter value may have left bytes of a longer one behind.
  if (s_.capacity() > 0) sodium_memzero(s_.data(), s_.capacity());
  s_.clear();
}

}  // namespace quorvel::core::util
