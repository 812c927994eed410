/*
 * Checks the in-memory profile stores: what order they list records in and what happens when ids
 * repeat or are unknown. Session and local profiles are listed by last use, gateways by name.
 * Records are keyed by id, and a later record with the same id replaces the earlier one whole,
 * whether it comes through load_all or insert.
 */
#include "session/profiles.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace quorvel::core::session;

namespace {

SessionProfile profile(std::string id, std::optional<uint64_t> last) {
  SessionProfile p;
  p.id = std::move(id);
  // Built from p.id, because the parameter id has already been moved from.
  p.name = "n-" + p.id;
  p.last_connected = last;
  return p;
}

GatewayProfile gateway(std::string id, std::string name) {
  GatewayProfile g;
  g.id = std::move(id);
  g.name = std::move(name);
  return g;
}

template <class R>
std::vector<std::string> ids(const std::vector<const R*>& v) {
  std::vector<std::string> out;
  for (const R* r : v) out.push_back(r->id);
  return out;
}

}  // namespace

TEST(ProfileStore, ListsMostRecentFirstAndNeverUsedLast) {
  ProfileStore s;
  s.load_all({profile("a", 300), profile("b", std::nullopt), profile("c", 100), profile("d", 0)});
  auto order = ids(s.list());
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], "a");
  EXPECT_EQ(order[1], "c");
  // A last use of 0 ranks with "never used". The order between those two is left open, so they are
  // compared as a set.
  EXPECT_EQ(std::set<std::string>(order.begin() + 2, order.end()), (std::set<std::string>{"b", "d"}));

  LocalProfileStore l;
  LocalProfile x{"x", "x", {}, {}, {}, 5}, y{"y", "y", {}, {}, {}, 50};
  l.load_all({x, y});
  EXPECT_EQ(ids(l.list()), (std::vector<std::string>{"y", "x"}));
}

TEST(GatewayStore, ListsByNameBytes) {
  GatewayStore s;
  // Capitals come before small letters, so "Alpha" leads, and a name that is a prefix of another
  // comes first: "ab" before "abc".
  s.load_all({gateway("1", "beta"), gateway("2", "alpha"), gateway("3", "Alpha"), gateway("4", "abc"),
              gateway("5", "ab"), gateway("6", "\xC3\xA9tape"), gateway("7", "zeta")});
  std::vector<std::string> names;
  for (const auto* g : s.list()) names.push_back(g->name);
  // 0xC3 sorts after every ASCII byte: the comparison is on unsigned bytes.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "ab", "abc", "alpha", "beta", "zeta", "\xC3\xA9tape"}));
}

TEST(GatewayStore, LoadInsertRemoveGet) {
  GatewayStore s;
  s.load_all({gateway("g1", "A"), gateway("g1", "B")});
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s.get("g1")->name, "B");
  EXPECT_EQ(s.get("G1"), nullptr);  // ids match byte for byte

  GatewayProfile with_time = gateway("g2", "C");
  with_time.created_at = 1700000000;
  s.insert(with_time);
  s.insert(gateway("g2", "C2"));  // replaced whole: created_at is gone
  EXPECT_EQ(*s.get("g2"), gateway("g2", "C2"));

  // Removing an unknown id is a no-op, so both records are still there.
  s.remove("unknown");
  EXPECT_EQ(s.size(), 2u);
  s.remove("g1");
  EXPECT_EQ(s.get("g1"), nullptr);
  EXPECT_EQ(s.records(), std::vector<GatewayProfile>{gateway("g2", "C2")});
}
