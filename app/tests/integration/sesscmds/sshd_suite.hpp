#pragma once
// What the SSH suites share: one loopback sshd per suite (skipped where it cannot run)
// and the password login request.
#include "fixtures/sshd.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace quorvel::test::sesscmds {

class SshdSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (Sshd::available()) sshd_ = Sshd::start();
  }
  static void TearDownTestSuite() { sshd_.reset(); }
  void SetUp() override {
    std::string why;
    if (!Sshd::available(&why)) GTEST_SKIP() << why;
    if (!sshd_) GTEST_SKIP() << "sshd fixture unavailable";
  }

  // create_session's arguments for the test account's password login.
  static nlohmann::json login_request(uint16_t port, std::string password = Sshd::password()) {
    return nlohmann::json{{"request",
                           {{"host", "127.0.0.1"},
                            {"port", port},
                            {"username", Sshd::user()},
                            {"auth", {{"type", "password"}, {"password", std::move(password)}}}}}};
  }

  static inline std::unique_ptr<Sshd> sshd_;
};

}  // namespace quorvel::test::sesscmds
