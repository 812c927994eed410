// The local host and user names of a local session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "app/supervisor.hpp"

namespace {

using quorvel::core::app::CoreSupervisor;

// The two groups of names behind the host and the user. SetUp saves them, TearDown puts them back,
// and each case starts with the four cleared so the machine's own values cannot leak in.
const char* const kVars[] = {"COMPUTERNAME", "HOSTNAME", "USER", "USERNAME"};

class LocalSystemInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      if (const char* s = std::getenv(v)) saved_[v] = s;
    }
  }
  void TearDown() override {
    for (const char* v : kVars) {
      auto it = saved_.find(v);
      if (it != saved_.end()) {
        ::setenv(v, it->second.c_str(), 1);
      } else {
        ::unsetenv(v);
      }
    }
  }
  // Holds just the variables that were set, even to empty text; a name missing here is unset again
  // on restore, not set to "".
  std::map<std::string, std::string> saved_;
};

TEST_F(LocalSystemInfoTest, FirstVariableThatIsSetWins) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string host, user;
  };
  // COMPUTERNAME beats HOSTNAME and USER beats USERNAME, so the third row gives PC1 and ann, while
  // the first falls back to localhost and local.
  const Case cases[] = {
      {{}, "localhost", "local"},
      {{{"USERNAME", "win"}}, "localhost", "win"},
      {{{"COMPUTERNAME", "PC1"}, {"HOSTNAME", "box"}, {"USER", "ann"}, {"USERNAME", "win"}}, "PC1", "ann"},
      {{{"HOSTNAME", "box"}, {"USER", "ann"}}, "box", "ann"},
      // Set to the empty text still counts as set.
      {{{"COMPUTERNAME", ""}, {"HOSTNAME", "box"}, {"USER", ""}, {"USERNAME", "win"}}, "", ""},
  };
  for (const auto& c : cases) {
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    auto [host, user] = CoreSupervisor::local_system_info();
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(user, c.user);
  }
}

}  // namespace
