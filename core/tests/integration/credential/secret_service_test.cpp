// Against the real Secret Service (gnome-keyring) on the session bus that
// scripts/test provides (scripts/lib/with-keyring).
#include "credential/credential_store.hpp"
#include "support/async_run.hpp"
#include "util/random.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

using namespace quorvel::core::credential;
using quorvel::core::util::SecretString;

// Evaluates the expression once and shows its error text on failure. ASSERT_TRUE returns from the
// enclosing function, so this works only in functions returning void; the do/while makes it a
// single statement.
#define ASSERT_OK(expr)              \
  do {                               \
    auto r_ = (expr);                \
    ASSERT_TRUE(r_) << r_.error();   \
  } while (0)

namespace {

// Each call is bounded by the runner's limit: a keychain that hangs fails the test.
template <class T>
T await_(boost::asio::awaitable<T> op) {
  // A static in a template exists once per T: calls with different result types run on different
  // runners, each kept until the process exits.
  static quorvel::test::AsyncRunner rt(1);
  return rt.run(std::move(op));
}

// Runs a command line and returns its standard output and exit status.
std::pair<std::string, int> run(const std::string& cmd) {
  // popen hands the text to a shell, so ids put into it must need no quoting. Only standard output
  // is collected. The status is -1 when the command could not be started or did not exit normally.
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {"", -1};
  char buf[256];
  // Reads to the end of the output before pclose waits for the command; appending by count keeps
  // any NUL bytes.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Gives each test a store and an id of its own, and removes what was stored under that id
// afterwards.
class SecretServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(bus && *bus) << "needs a session bus with a Secret Service: run under scripts/test "
                                "(dbus-run-session scripts/lib/with-keyring ctest ...)";
    // A fresh id per test, so runs sharing a keyring never see each other's items.
    id_ = "t-" + quorvel::core::util::uuid_v4();
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp. The id is then still empty, and no call is made
    // without a bus.
    if (!id_.empty()) (void)await_(store_.delete_all_credentials(id_));
  }

  CredentialStore store_;
  std::string id_;
};

// Removes a variable from the environment for the object's lifetime and puts the old value back at
// the end; one that was not set stays unset. The name is kept as a pointer, so it must outlive the
// object.
class EnvVar {
 public:
  explicit EnvVar(const char* name) : name_(name) {
    // The value is copied before unsetenv, after which the pointer from getenv may no longer be
    // used.
    if (const char* v = std::getenv(name)) saved_ = v;
    unsetenv(name);
  }
  ~EnvVar() {
    if (saved_) setenv(name_, saved_->c_str(), 1);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

}  // namespace

TEST_F(SecretServiceTest, RoundTripVisibleToSecretTool) {
  ASSERT_OK(await_(store_.store_credential(id_, CredentialKind::password, SecretString("s3cret 한글"))));
  auto [out, rc] = run("secret-tool lookup service quorvel account " + id_ + ":password");
  EXPECT_EQ(rc, 0);
  // The output is compared untrimmed, so an added newline or a changed encoding of the non-ASCII
  // text would fail.
  EXPECT_EQ(out, "s3cret 한글");

  auto got = await_(store_.get_credential(id_, CredentialKind::password));
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->expose(), "s3cret 한글");

  // Overwrite keeps one item with the new secret; the passphrase stays separate.
  ASSERT_OK(await_(store_.store_credential(id_, CredentialKind::password, SecretString("second"))));
  ASSERT_OK(await_(store_.store_credential(id_, CredentialKind::passphrase, SecretString("phrase"))));
  EXPECT_EQ(run("secret-tool lookup service quorvel account " + id_ + ":password").first, "second");
  EXPECT_EQ(await_(store_.get_credential(id_, CredentialKind::passphrase)).value()->expose(), "phrase");
}

// Replacing the id from SetUp lets TearDown remove the "p1" items even when an assertion ends the
// test early.
TEST_F(SecretServiceTest, TheFixedIdOfTheCheckIsWhatSecretToolSees) {
  // The account "p1:password" exactly as `secret-tool lookup service quorvel account p1:password` asks.
  id_ = "p1";
  ASSERT_OK(await_(store_.store_credential("p1", CredentialKind::password, SecretString("hunter2"))));
  EXPECT_EQ(run("secret-tool lookup service quorvel account p1:password"), std::make_pair(std::string("hunter2"), 0));
  ASSERT_OK(await_(store_.delete_all_credentials("p1")));
  EXPECT_NE(run("secret-tool lookup service quorvel account p1:password").second, 0);
}

TEST_F(SecretServiceTest, AbsentItemsAndDeleteAll) {
  // A missing item is a success holding an empty optional, not an error, and deleting a missing
  // item succeeds too.
  auto none = await_(store_.get_credential(id_, CredentialKind::password));
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(await_(store_.delete_credential(id_, CredentialKind::passphrase)).has_value());

  // Only a passphrase stored: delete-all removes it and succeeds.
  ASSERT_OK(await_(store_.store_credential(id_, CredentialKind::passphrase, SecretString("pp"))));
  ASSERT_OK(await_(store_.delete_all_credentials(id_)));
  EXPECT_FALSE(await_(store_.get_credential(id_, CredentialKind::passphrase)).value().has_value());
  EXPECT_NE(run("secret-tool lookup service quorvel account " + id_ + ":passphrase").second, 0);
}

TEST_F(SecretServiceTest, StoredBySecretToolIsReadBack) {
  // printf adds no newline, so the secret read from standard input is exactly "from-tool". The
  // item carries just the service and account attributes, which must be enough for the store to
  // find it.
  const std::string cmd = "printf 'from-tool' | secret-tool store --label=x service quorvel account " + id_ + ":password";
  ASSERT_EQ(run(cmd).second, 0);
  EXPECT_EQ(await_(store_.get_credential(id_, CredentialKind::password)).value()->expose(), "from-tool");
}

// Does not use the fixture, whose SetUp insists on a bus.
TEST(SecretServiceNoBus, EveryCallFailsAtOnceWithTheOpenText) {
  EnvVar bus("DBUS_SESSION_BUS_ADDRESS");
  // The bus address can also be derived from this directory (its "bus" socket), so both variables
  // have to go, and before the store is built.
  EnvVar runtime("XDG_RUNTIME_DIR");
  CredentialStore store;
  EXPECT_EQ(await_(store.get_credential("p1", CredentialKind::password)).error(), "keyring 초기화 실패: no D-Bus session bus");
  EXPECT_EQ(await_(store.store_credential("p1", CredentialKind::password, SecretString("x"))).error(),
            "keyring 초기화 실패: no D-Bus session bus");
  EXPECT_EQ(await_(store.delete_all_credentials("p1")).error(), "keyring 초기화 실패: no D-Bus session bus");
}
