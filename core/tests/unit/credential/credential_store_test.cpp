/*
 * Runs the coroutines of CredentialStore against a scripted keychain and checks the item names,
 * the order of the backend calls and the error texts. A test passes each operation to await_,
 * which runs it on a shared runner and blocks until the result is there, then looks at the same
 * backend object the store writes to. The last test uses a backend that blocks, to show that a
 * waiting keychain does not hold up the Asio thread.
 */
#include "credential/credential_store.hpp"
#include "support/async_run.hpp"
#include "support/fake_credential_backend.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace quorvel::core::credential;
using quorvel::core::util::SecretString;
using quorvel::test::FakeCredentialBackend;
using Item = std::pair<std::string, std::string>;

namespace {

// One runner for the fixture tests, built on first use and kept until the program ends.
quorvel::test::AsyncRunner& runner() {
  static quorvel::test::AsyncRunner rt(1);
  return rt;
}

// Blocks the calling test thread until the operation is done, so it must not be called from the
// runner's own thread, which would then wait for itself.
template <class T>
T await_(boost::asio::awaitable<T> op) {
  return runner().run(std::move(op));
}

// A keychain whose lookup waits until the test opens it, as an unlocking keyring does.
class GatedBackend final : public CredentialBackend {
 public:
  quorvel::core::util::Expected<std::optional<SecretString>, BackendFailure> lookup(const std::string&,
                                                                                    const std::string&) override {
    // Reports the thread first and waits second, so the test knows the call is in progress before
    // it does anything else. A promise can be fulfilled just once, so one instance serves a single
    // lookup.
    entered.set_value(std::this_thread::get_id());
    gate.get_future().wait();
    return std::optional<SecretString>(SecretString("opened"));
  }
  quorvel::core::util::Expected<void, BackendFailure> store(const std::string&, const std::string&,
                                                            const SecretString&) override {
    return {};
  }
  quorvel::core::util::Expected<void, BackendFailure> clear(const std::string&, const std::string&) override {
    return {};
  }
  std::promise<std::thread::id> entered;
  // The lookup stays blocked until the test sets this.
  std::promise<void> gate;
};

// Reports the thread that runs the coroutine, not the one that creates it, because the body does
// not start until it is awaited or spawned.
boost::asio::awaitable<std::thread::id> this_thread_id() { co_return std::this_thread::get_id(); }

// The backend is declared before the store because the store is initialised from it. Both share
// the one object, so a test can script failures and read the items behind the store's back.
struct Fixture : testing::Test {
  std::shared_ptr<FakeCredentialBackend> fake = std::make_shared<FakeCredentialBackend>();
  CredentialStore store{fake};
};

}  // namespace

using CredentialStoreTest = Fixture;

TEST_F(CredentialStoreTest, ItemsAreKeyedByServiceAndIdColonKind) {
  ASSERT_TRUE(await_(store.store_credential("p1", CredentialKind::password, SecretString("pw"))));
  ASSERT_TRUE(await_(store.store_credential("gateway_g1", CredentialKind::passphrase, SecretString("pp"))));
  // The id is used as given: the "gateway_" prefix comes from the caller, and the store adds the
  // colon and the kind.
  const std::map<Item, std::string> expected{{{"quorvel", "p1:password"}, "pw"},
                                             {{"quorvel", "gateway_g1:passphrase"}, "pp"}};
  EXPECT_EQ(fake->items(), expected);
}

TEST_F(CredentialStoreTest, NeverStoredIsNoneAndKindsAreSeparate) {
  // An unknown item is a success holding an empty optional, so callers have to check two levels:
  // first for an error, then for a value.
  auto none = await_(store.get_credential("p1", CredentialKind::password));
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(await_(store.store_credential("p1", CredentialKind::password, SecretString("first"))));
  // Stores over the first value under the same item name; the passphrase below has another name
  // and leaves it alone.
  ASSERT_TRUE(await_(store.store_credential("p1", CredentialKind::password, SecretString("second"))));
  ASSERT_TRUE(await_(store.store_credential("p1", CredentialKind::passphrase, SecretString("phrase"))));
  EXPECT_EQ(await_(store.get_credential("p1", CredentialKind::password)).value()->expose(), "second");
  EXPECT_EQ(await_(store.get_credential("p1", CredentialKind::passphrase)).value()->expose(), "phrase");

  ASSERT_TRUE(await_(store.delete_credential("p1", CredentialKind::passphrase)));
  EXPECT_FALSE(await_(store.get_credential("p1", CredentialKind::passphrase)).value().has_value());
  EXPECT_EQ(await_(store.get_credential("p1", CredentialKind::password)).value()->expose(), "second");
  // Deleting what is not there succeeds.
  EXPECT_TRUE(await_(store.delete_credential("p1", CredentialKind::passphrase)));
  EXPECT_TRUE(await_(store.delete_credential("never", CredentialKind::password)));
}

TEST_F(CredentialStoreTest, DeleteAllRemovesPasswordThenPassphrase) {
  // Only the passphrase exists, so the password deletion finds nothing. That must count as
  // success, or the passphrase would be left behind.
  ASSERT_TRUE(await_(store.store_credential("p1", CredentialKind::passphrase, SecretString("pp"))));
  ASSERT_TRUE(await_(store.delete_all_credentials("p1")));
  EXPECT_TRUE(fake->items().empty());
  const auto calls = fake->calls();
  // The last two calls belong to the deletion; the store call made earlier is also in the list.
  const std::vector<std::string> tail(calls.end() - 2, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"clear quorvel p1:password", "clear quorvel p1:passphrase"}));
}

TEST_F(CredentialStoreTest, DeleteAllStopsAtAFailedPasswordDeletion) {
  ASSERT_TRUE(await_(store.store_credential("p1", CredentialKind::password, SecretString("pw"))));
  ASSERT_TRUE(await_(store.store_credential("p1", CredentialKind::passphrase, SecretString("pp"))));
  // Scripts a failure for one operation on one item, so clearing the passphrase would still
  // succeed if it were tried.
  fake->fail(FakeCredentialBackend::Op::clear, "p1:password", {BackendFailure::Stage::operation, "locked"});
  auto r = await_(store.delete_all_credentials("p1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "자격증명 삭제 실패: locked");
  // The password clear is the last call made, so the passphrase was not touched and is still
  // stored. A caller that gets this error may have to delete again.
  EXPECT_EQ(fake->calls().back(), "clear quorvel p1:password");
  EXPECT_EQ(fake->items().count({"quorvel", "p1:passphrase"}), 1u);
}

TEST_F(CredentialStoreTest, ErrorTexts) {
  using Op = FakeCredentialBackend::Op;
  // Each operation puts its own prefix before the backend's text, so the same kind of failure
  // reads differently for lookup, store and clear.
  fake->fail(Op::lookup, "a:password", {BackendFailure::Stage::operation, "boom"});
  fake->fail(Op::store, "a:password", {BackendFailure::Stage::operation, "full"});
  fake->fail(Op::clear, "a:passphrase", {BackendFailure::Stage::operation, "denied"});
  EXPECT_EQ(await_(store.get_credential("a", CredentialKind::password)).error(), "자격증명 조회 실패: boom");
  EXPECT_EQ(await_(store.store_credential("a", CredentialKind::password, SecretString("x"))).error(), "자격증명 저장 실패: full");
  EXPECT_EQ(await_(store.delete_credential("a", CredentialKind::passphrase)).error(), "자격증명 삭제 실패: denied");
  // A keychain that cannot be opened gives one text whatever the operation was. The id changes to
  // b so that the failures scripted for a play no part.
  fake->fail_open("no bus");
  EXPECT_EQ(await_(store.get_credential("b", CredentialKind::password)).error(), "keyring 초기화 실패: no bus");
  EXPECT_EQ(await_(store.store_credential("b", CredentialKind::password, SecretString("x"))).error(),
            "keyring 초기화 실패: no bus");
  EXPECT_EQ(await_(store.delete_all_credentials("b")).error(), "keyring 초기화 실패: no bus");
}

TEST(CredentialStoreAsync, AKeychainCallThatBlocksLeavesTheAsioThreadFree) {
  quorvel::test::AsyncRunner rt(1);  // one Asio thread: a blocking call on it would stall the next task
  auto gated = std::make_shared<GatedBackend>();
  auto entered = gated->entered.get_future();
  std::future<quorvel::core::util::Expected<std::optional<SecretString>>> pending;
  {
    // The store lives only in this block. The coroutine is created but not started by the call,
    // and may first run after the block has ended.
    CredentialStore store(gated);
    auto op = store.get_credential("p1", CredentialKind::password);
    // The store may go away before the operation runs: it holds what it needs.
    pending = boost::asio::co_spawn(rt.context(), std::move(op), boost::asio::use_future);
  }
  // Waits until the lookup is really inside the backend; the time limit turns a hang into a
  // failure.
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const std::thread::id keychain_thread = entered.get();
  // While the keychain call is still blocked, the Asio thread serves other work.
  const std::thread::id asio_thread = rt.run(this_thread_id(), std::chrono::seconds(20));
  EXPECT_NE(keychain_thread, asio_thread);
  // A wait of zero just asks for the state. The credential is still pending, so the Asio thread
  // answered during the blocked call and not after it.
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Lets the lookup return, after which its value has to travel back through the coroutine to the
  // future.
  gated->gate.set_value();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->value().expose(), "opened");
}
