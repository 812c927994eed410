/*
 * Builds sorted views of the stores: list() takes pointers from unordered() and sorts only those,
 * so the maps stay as they are.
 */
#include "session/profiles.hpp"

#include <algorithm>

namespace quorvel::core::session {
namespace {

template <class R>
std::vector<const R*> by_last_connected(std::vector<const R*> v) {
  std::stable_sort(v.begin(), v.end(), [](const R* a, const R* b) {
    // An absent time counts as 0, so 50, absent and 90 come out as 90, 50, absent; equal times
    // compare false both ways, as the sort requires.
    return a->last_connected.value_or(0) > b->last_connected.value_or(0);
  });
  return v;
}

}  // namespace

std::vector<const SessionProfile*> ProfileStore::list() const { return by_last_connected(unordered()); }

std::vector<const LocalProfile*> LocalProfileStore::list() const { return by_last_connected(unordered()); }

std::vector<const GatewayProfile*> GatewayStore::list() const {
  auto v = unordered();
  // std::string compares through char_traits<char>, whose compare is memcmp: unsigned bytes.
  std::stable_sort(v.begin(), v.end(), [](const GatewayProfile* a, const GatewayProfile* b) {
    return a->name < b->name;
  });
  return v;
}

}  // namespace quorvel::core::session
