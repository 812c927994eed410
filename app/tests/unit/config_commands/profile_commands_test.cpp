// The saved-connection commands in process, over a keychain the test controls: refusals,
// failures, and a keychain that hangs while other commands go on.
#include "commands/commands.hpp"
#include "lib/app_state.hpp"
#include "lib/registry.hpp"
#include "support/fake_credential_backend.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace {

using namespace quorvel::app;
using nlohmann::json;
using quorvel::core::credential::BackendFailure;
using quorvel::core::util::Expected;
using quorvel::core::util::SecretString;
using quorvel::test::FakeCredentialBackend;
using Op = FakeCredentialBackend::Op;

// Stands in for the event channel that Services requires and drops what is sent, since these tests
// look at command answers alone.
class NullEmitter final : public EventEmitter {
 public:
  void send_all(std::string_view, RawJson) override {}
  void send_to(std::string_view, std::string_view, RawJson) override {}
};

// A keychain whose deletions wait until the test opens the gate (as a locked keyring
// waits for its unlock prompt).
class GatedBackend final : public quorvel::core::credential::CredentialBackend {
 public:
  explicit GatedBackend(std::shared_ptr<FakeCredentialBackend> inner) : inner_(std::move(inner)) {}

  // Lookups and stores go straight through without taking the mutex, so a blocked deletion does
  // not hold them up here.
  Expected<std::optional<SecretString>, BackendFailure> lookup(const std::string& s, const std::string& a) override {
    return inner_->lookup(s, a);
  }
  Expected<void, BackendFailure> store(const std::string& s, const std::string& a, const SecretString& v) override {
    return inner_->store(s, a, v);
  }
  Expected<void, BackendFailure> clear(const std::string& s, const std::string& a) override {
    std::unique_lock lock(mu_);
    // Counted and announced before the wait, so the test can tell that a deletion has arrived. The
    // count is never lowered: it tells how many deletions have come in, not how many are still
    // waiting.
    ++waiting_;
    cv_.notify_all();
    // Bounded, so a broken test cannot hang the run.
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
    // Released before the inner call, so the mutex is not held while the other backend works. The
    // result of the wait is ignored: after 60 seconds the deletion goes ahead even with the gate
    // shut.
    lock.unlock();
    return inner_->clear(s, a);
  }

  // Returns false if fewer than n deletions have arrived within 30 seconds, so the caller has to
  // check the result.
  bool wait_for_waiting(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return waiting_ >= n; });
  }
  // The gate stays open for good, and later deletions pass without waiting.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<FakeCredentialBackend> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

class ProfileCommandsTest : public ::testing::Test {
 protected:
  // Has to run before invoke or call, because registry_ is empty until then. Each test passes its
  // own backend, and the data goes to a temporary directory, so neither the user's keychain nor
  // the user's files are touched.
  void start(std::shared_ptr<quorvel::core::credential::CredentialBackend> backend) {
    quorvel::core::app::CoreSupervisor::Options options;
    options.data_dir = dir_.path() / ".quorvel";
    options.credential_backend = std::move(backend);
    registry_ = std::make_unique<Registry>(
        Services{pool_.get_executor(), std::make_shared<NullEmitter>(), AppState::create(pool_.get_executor(), std::move(options))});
    commands::register_all(*registry_);
  }
  void TearDown() override {
    // Waits for work still running on the pool. TearDown comes before the members are destroyed,
    // so no handler can use the registry while it is being taken down.
    pool_.join();
  }

  // The answer's JSON text, or "error: <message>".
  std::future<std::string> invoke(const std::string& cmd, const json& args = json::object()) {
    // The promise is shared because the callback can run after invoke has returned, and a promise
    // itself cannot be copied along with the lambda. The callback must run once; a second
    // set_value would throw.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    registry_->dispatch(cmd, args, "main", [promise](CommandResult r) {
      promise->set_value(r ? r->text : "error: " + r.error());
    });
    return future;
  }
  std::string call(const std::string& cmd, const json& args = json::object()) {
    auto f = invoke(cmd, args);
    // A command that never answers becomes the text "no answer" after 30 seconds, so the
    // comparison fails instead of the run hanging.
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "no answer";
    return f.get();
  }

  static json profile(const std::string& id) {
    return {{"id", id}, {"name", id}, {"host", "h"}, {"port", 22}, {"username", "u"}, {"auth_type", "key_file"},
            {"auto_forwards", json::array()}};
  }

  // Members are destroyed in reverse order: the registry goes first, then the pool it runs on, and
  // the directory last.
  quorvel::test::TempDir dir_;
  // Two threads, so that one blocked job still leaves another to serve the remaining commands.
  boost::asio::thread_pool pool_{2};
  std::unique_ptr<Registry> registry_;
};

TEST_F(ProfileCommandsTest, AHangingKeychainHoldsUpOnlyTheCommandThatWaitsForIt) {
  auto fake = std::make_shared<FakeCredentialBackend>();
  auto gated = std::make_shared<GatedBackend>(fake);
  start(gated);
  // A command that succeeds without a value answers with the JSON text null.
  ASSERT_EQ(call("save_profile", {{"profile", profile("p1")}}), "null");
  ASSERT_EQ(call("save_profile", {{"profile", profile("p2")}}), "null");
  ASSERT_EQ(call("store_profile_credential", {{"profileId", "p1"}, {"kind", "password"}, {"secret", "s"}}), "null");

  // Uses invoke, not call, because the answer cannot come until the gate is opened further down.
  auto deleting = invoke("delete_profile", {{"profileId", "p1"}});
  // Without this wait the commands below might run before the deletion has reached the keychain,
  // and would prove nothing about a hang.
  ASSERT_TRUE(gated->wait_for_waiting(1));
  // The record is gone already, and commands that lock the core still answer.
  std::string listed = call("list_profiles");
  // Two profiles were saved and p1 is already gone, which leaves p2.
  EXPECT_EQ(json::parse(listed).size(), 1u) << listed;
  EXPECT_EQ(call("save_gateway", {{"gateway", {{"id", "g"}, {"name", "g"}, {"host", "h"}, {"port", 1},
                                               {"auth_type", "password"}, {"connection_type", "tcp_proxy"}}}}),
            "null");
  // A wait of zero only polls the future: timeout means that the deletion is still pending after
  // the other commands have answered.
  EXPECT_EQ(deleting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  gated->open();
  ASSERT_EQ(deleting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(deleting.get(), "null");
  // The stored password was the one entry, so an empty keychain shows that the delayed deletion
  // really took place.
  EXPECT_TRUE(fake->items().empty());
}

TEST_F(ProfileCommandsTest, RefusedDeletionsLeaveTheEntriesAndAreLoggedWithoutTheId) {
  auto fake = std::make_shared<FakeCredentialBackend>();
  start(fake);
  quorvel::test::LogCapture cap({"quorvel_app_lib::commands::profile", "quorvel_core::app::supervisor"});
  ASSERT_EQ(call("save_profile", {{"profile", profile("secret-id")}}), "null");
  ASSERT_EQ(call("store_profile_credential", {{"profileId", "secret-id"}, {"kind", "password"}, {"secret", "pw1"}}),
            "null");
  // Uses the same id as the profile. The entries stay apart because gateway accounts carry a
  // prefix: secret-id:password for the profile, gateway_secret-id:passphrase here.
  ASSERT_EQ(call("store_gateway_credential", {{"gatewayId", "secret-id"}, {"kind", "passphrase"}, {"secret", "pw2"}}),
            "null");
  // Set up after the entries were stored. The gateway has no stored password, yet the deletion of
  // that account is still attempted and refused.
  fake->fail(Op::clear, "secret-id:password", {BackendFailure::Stage::operation, "refused"});
  fake->fail(Op::clear, "gateway_secret-id:password", {BackendFailure::Stage::operation, "refused"});

  // The record is removed and the command succeeds although the keychain refused; the failure
  // shows up in the log only.
  EXPECT_EQ(call("delete_profile", {{"profileId", "secret-id"}}), "null");
  EXPECT_EQ(call("list_profiles"), "[]");
  EXPECT_EQ(call("delete_gateway", {{"gatewayId", "secret-id"}}), "null");
  // The password deletion failed first, so neither passphrase deletion was tried.
  EXPECT_EQ(fake->items().size(), 2u);
  EXPECT_EQ(call("get_gateway_credential", {{"gatewayId", "secret-id"}, {"kind", "passphrase"}}), R"("pw2")");

  // One warning for the profile and one for the gateway, each carrying the backend's reason.
  auto warns = cap.matching({"WARN ", "자격증명 삭제 실패", "refused"});
  EXPECT_EQ(warns.size(), 2u);
  // Goes through all captured lines, not just the warnings, so an id or password in an ordinary
  // message fails as well.
  for (const auto& line : cap.lines()) {
    EXPECT_EQ(line.find("secret-id"), std::string::npos) << line;
    EXPECT_EQ(line.find("pw1"), std::string::npos) << line;
  }
}

TEST_F(ProfileCommandsTest, KeychainFailuresAreTheAnswers) {
  auto fake = std::make_shared<FakeCredentialBackend>();
  start(fake);
  ASSERT_EQ(call("store_profile_credential", {{"profileId", "p"}, {"kind", "password"}, {"secret", "a"}}), "null");
  ASSERT_EQ(call("store_profile_credential", {{"profileId", "p"}, {"kind", "passphrase"}, {"secret", "b"}}), "null");

  // The password goes, the passphrase fails: the first stays deleted.
  fake->fail(Op::clear, "p:passphrase", {BackendFailure::Stage::operation, "busy"});
  // Here the credentials themselves are what the caller asked to delete, so the refusal becomes
  // the answer, unlike in delete_profile.
  EXPECT_EQ(call("delete_profile_credential", {{"profileId", "p"}}), "error: 자격증명 삭제 실패: busy");
  // null means that no entry is stored, which differs from a failed lookup, answered with an
  // error.
  EXPECT_EQ(call("get_profile_credential", {{"profileId", "p"}, {"kind", "password"}}), "null");
  EXPECT_EQ(call("get_profile_credential", {{"profileId", "p"}, {"kind", "passphrase"}}), R"("b")");

  // Nothing was stored for this gateway, so a plain lookup would answer null. The injected failure
  // has to come through as an error instead.
  fake->fail(Op::lookup, "gateway_g:password", {BackendFailure::Stage::operation, "no reply"});
  EXPECT_EQ(call("get_gateway_credential", {{"gatewayId", "g"}, {"kind", "password"}}),
            "error: 자격증명 조회 실패: no reply");
  fake->fail(Op::store, "gateway_g:password", {BackendFailure::Stage::operation, "locked"});
  EXPECT_EQ(call("store_gateway_credential", {{"gatewayId", "g"}, {"kind", "password"}, {"secret", "x"}}),
            "error: 자격증명 저장 실패: locked");

  // From here the keychain cannot be opened at all, so the commands below must report that step
  // and not a failed store, lookup or deletion.
  fake->fail_open("no bus");
  struct Case {
    const char* cmd;
    json args;
  } cases[] = {
      {"store_profile_credential", {{"profileId", "p"}, {"kind", "password"}, {"secret", "s"}}},
      {"store_gateway_credential", {{"gatewayId", "g"}, {"kind", "password"}, {"secret", "s"}}},
      {"get_profile_credential", {{"profileId", "p"}, {"kind", "password"}}},
      {"get_gateway_credential", {{"gatewayId", "g"}, {"kind", "password"}}},
      {"delete_profile_credential", {{"profileId", "p"}}},
  };
  // Covers both stores, both lookups and the profile deletion, which must all give the same
  // message with the backend's reason at the end.
  for (const auto& c : cases) EXPECT_EQ(call(c.cmd, c.args), "error: keyring 초기화 실패: no bus") << c.cmd;
  // The record commands answer as usual.
  EXPECT_EQ(call("save_profile", {{"profile", profile("p")}}), "null");
  // Deleting the record also tries the keychain, but as in the refusal test its failure does not
  // change the answer.
  EXPECT_EQ(call("delete_profile", {{"profileId", "p"}}), "null");
}

}  // namespace
