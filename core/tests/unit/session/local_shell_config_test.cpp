// Shell choice and start-up configuration of local shells.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "session/local_pty.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quorvel::core::session;
namespace fs = std::filesystem;

TEST(LocalShellConfig, HooksAreTheExactTexts) {
  EXPECT_EQ(kBashCwdHook.size(), 52u);
  EXPECT_EQ(kBashCwdHook, "printf '\\033]7;file://%s%s\\033\\\\' \"$HOSTNAME\" \"$PWD\"");
  // The long hook is pinned by its length and three pieces, so an edit between those pieces that
  // adds or drops a character still shows up.
  EXPECT_EQ(kPowerShellCwdHook.size(), 345u);
  EXPECT_EQ(kPowerShellCwdHook.substr(0, 40), "$__origPrompt = if (Test-Path Function:\\");
  EXPECT_TRUE(kPowerShellCwdHook.ends_with("$p + [char]27 + '\\'); & $__origPrompt }")) << kPowerShellCwdHook;
  EXPECT_NE(kPowerShellCwdHook.find("$pwd.Path.Replace('\\','/')"), std::string_view::npos);
}

TEST(LocalShellConfig, ArgumentsAndHookFollowTheShellName) {
  // PowerShell gets its hook as the -Command argument, which is why its cases expect nothing in
  // the environment.
  const std::vector<std::string> pwsh = {"-NoLogo", "-NoExit", "-Command", std::string(kPowerShellCwdHook)};
  struct Case {
    std::string path;
    std::vector<std::string> args;  // what the shell starts with
    bool bash_hook;
  };
  const Case cases[] = {
      {"/usr/local/bin/bash", {"-l"}, true},
      {"/opt/Bash", {}, true},  // the hook test ignores case, the login test does not
      {"/bin/zsh", {"-l"}, false},
      {"/bin/sh", {"-l"}, false},
      {"/usr/local/bin/pwsh", pwsh, false},
      {"C:/Windows/powershell.exe", pwsh, false},
      {"/usr/bin/PWSH", pwsh, false},
      {"/usr/bin/fish", {}, false},
      {"/usr/bin/bash.old", {}, true},  // stem "bash": hook; file name not "bash": no login flag
      {"bash", {"-l"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto config = LocalShellConfig::from_detection(c.path, "/work", 120, 40);
    EXPECT_EQ(config.shell_path, c.path);
    EXPECT_EQ(config.working_dir, "/work");
    EXPECT_EQ(config.cols, 120);
    EXPECT_EQ(config.rows, 40);
    std::map<std::string, std::string> env;
    // The whole map is compared, so a shell without the bash hook must come with no extra
    // variables at all.
    if (c.bash_hook) env["PROMPT_COMMAND"] = std::string(kBashCwdHook);
    EXPECT_EQ(config.env, env);
    EXPECT_EQ(shell_arguments(config), c.args);
  }
}

class DefaultShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* s = std::getenv("SHELL")) saved_ = s;
  }
  // An optional keeps "unset" apart from "empty", so a SHELL that was unset before the test is
  // removed again and not left as an empty string.
  void TearDown() override {
    if (saved_) {
      ::setenv("SHELL", saved_->c_str(), 1);
    } else {
      ::unsetenv("SHELL");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(DefaultShellTest, ShellVariableWhenItNamesAnEntryElseTheFallbacks) {
  // Later checks overwrite earlier ones, which ranks zsh over bash over sh: a machine with bash
  // but no zsh expects /bin/bash.
  std::string fallback = "/bin/sh";
  if (fs::exists("/bin/bash")) fallback = "/bin/bash";
  if (fs::exists("/bin/zsh")) fallback = "/bin/zsh";
  quorvel::test::TempDir dir;
  const std::string mine = (dir.path() / "myshell").string();
  quorvel::test::write_text(mine, "");
  struct Case {
    std::optional<std::string> shell;
    std::string expect;
  };
  const Case cases[] = {
      {mine, mine},
      {"/nonexistent/shell", fallback},
      {"", fallback},
      {std::nullopt, fallback},
      {std::string("/tmp/\xff\xfe"), fallback},  // not valid UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell.value_or("<unset>"));
    if (c.shell) {
      ::setenv("SHELL", c.shell->c_str(), 1);
    } else {
      ::unsetenv("SHELL");
    }
    EXPECT_EQ(detect_default_shell(), c.expect);
  }
}

}  // namespace
