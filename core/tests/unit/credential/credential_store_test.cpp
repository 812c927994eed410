#include "credential/credential_store.hpp"
#include "support/fake_credential_backend.hpp"

#include <gtest/gtest.h>

using namespace quorvel::core::credential;
using quorvel::core::util::SecretString;
using quorvel::test::FakeCredentialBackend;
using Item = std::pair<std::string, std::string>;

namespace {

struct Fixture : testing::Test {
  std::shared_ptr<FakeCredentialBackend> fake = std::make_shared<FakeCredentialBackend>();
  CredentialStore store{fake};
};

}  // namespace

using CredentialStoreTest = Fixture;

TEST_F(CredentialStoreTest, ItemsAreKeyedByServiceAndIdColonKind) {
  ASSERT_TRUE(store.store_credential("p1", CredentialKind::password, SecretString("pw")));
  ASSERT_TRUE(store.store_credential("gateway_g1", CredentialKind::passphrase, SecretString("pp")));
  const std::map<Item, std::string> expected{{{"quorvel", "p1:password"}, "pw"},
                                             {{"quorvel", "gateway_g1:passphrase"}, "pp"}};
  EXPECT_EQ(fake->items(), expected);
}

TEST_F(CredentialStoreTest, NeverStoredIsNoneAndKindsAreSeparate) {
  auto none = store.get_credential("p1", CredentialKind::password);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(store.store_credential("p1", CredentialKind::password, SecretString("first")));
  ASSERT_TRUE(store.store_credential("p1", CredentialKind::password, SecretString("second")));
  ASSERT_TRUE(store.store_credential("p1", CredentialKind::passphrase, SecretString("phrase")));
  EXPECT_EQ(store.get_credential("p1", CredentialKind::password).value()->expose(), "second");
  EXPECT_EQ(store.get_credential("p1", CredentialKind::passphrase).value()->expose(), "phrase");

  ASSERT_TRUE(store.delete_credential("p1", CredentialKind::passphrase));
  EXPECT_FALSE(store.get_credential("p1", CredentialKind::passphrase).value().has_value());
  EXPECT_EQ(store.get_credential("p1", CredentialKind::password).value()->expose(), "second");
  // Deleting what is not there succeeds.
  EXPECT_TRUE(store.delete_credential("p1", CredentialKind::passphrase));
  EXPECT_TRUE(store.delete_credential("never", CredentialKind::password));
}

TEST_F(CredentialStoreTest, DeleteAllRemovesPasswordThenPassphrase) {
  ASSERT_TRUE(store.store_credential("p1", CredentialKind::passphrase, SecretString("pp")));
  ASSERT_TRUE(store.delete_all_credentials("p1"));
  EXPECT_TRUE(fake->items().empty());
  const auto calls = fake->calls();
  const std::vector<std::string> tail(calls.end() - 2, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"clear quorvel p1:password", "clear quorvel p1:passphrase"}));
}

TEST_F(CredentialStoreTest, DeleteAllStopsAtAFailedPasswordDeletion) {
  ASSERT_TRUE(store.store_credential("p1", CredentialKind::password, SecretString("pw")));
  ASSERT_TRUE(store.store_credential("p1", CredentialKind::passphrase, SecretString("pp")));
  fake->fail(FakeCredentialBackend::Op::clear, "p1:password", {BackendFailure::Stage::operation, "locked"});
  auto r = store.delete_all_credentials("p1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "자격증명 삭제 실패: locked");
  EXPECT_EQ(fake->calls().back(), "clear quorvel p1:password");
  EXPECT_EQ(fake->items().count({"quorvel", "p1:passphrase"}), 1u);
}

TEST_F(CredentialStoreTest, ErrorTexts) {
  using Op = FakeCredentialBackend::Op;
  fake->fail(Op::lookup, "a:password", {BackendFailure::Stage::operation, "boom"});
  fake->fail(Op::store, "a:password", {BackendFailure::Stage::operation, "full"});
  fake->fail(Op::clear, "a:passphrase", {BackendFailure::Stage::operation, "denied"});
  EXPECT_EQ(store.get_credential("a", CredentialKind::password).error(), "자격증명 조회 실패: boom");
  EXPECT_EQ(store.store_credential("a", CredentialKind::password, SecretString("x")).error(), "자격증명 저장 실패: full");
  EXPECT_EQ(store.delete_credential("a", CredentialKind::passphrase).error(), "자격증명 삭제 실패: denied");
  fake->fail_open("no bus");
  EXPECT_EQ(store.get_credential("b", CredentialKind::password).error(), "keyring 초기화 실패: no bus");
  EXPECT_EQ(store.store_credential("b", CredentialKind::password, SecretString("x")).error(),
            "keyring 초기화 실패: no bus");
  EXPECT_EQ(store.delete_all_credentials("b").error(), "keyring 초기화 실패: no bus");
}
