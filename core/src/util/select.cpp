/*
 * Draws an index from 0 to branches - 1, with one generator per thread; branches must not be 0.
 */
#include "util/select.hpp"

namespace quorvel::core::util::detail {

std::size_t select_start(std::size_t branches) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, branches - 1)(rng);
}

}  // namespace quorvel::core::util::detail
