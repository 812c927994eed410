#pragma once
// Process-wide settings a test changes for its scope and puts back when the scope ends,
// even when an assertion ends the test early: one environment variable (HOME most often)
// and the file mode creation mask. Both are process-wide: not for tests that run threads
// reading them while the guard changes them.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::test {

class EnvGuard {
 public:
  // Saves the variable and leaves it as it is.
  explicit EnvGuard(std::string name) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) saved_ = v;
  }
  // Saves the variable and sets it to `value`, or removes it when none.
  EnvGuard(std::string name, const std::optional<std::string>& value) : EnvGuard(std::move(name)) {
    if (value) {
      set(*value);
    } else {
      unset();
    }
  }
  ~EnvGuard() {
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void set(const std::string& value) { ::setenv(name_.c_str(), value.c_str(), 1); }
  void unset() { ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// HOME for one scope.
class HomeGuard : public EnvGuard {
 public:
  HomeGuard() : EnvGuard("HOME") {}
  explicit HomeGuard(const std::filesystem::path& home) : EnvGuard("HOME", home.string()) {}
};

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(saved_); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t saved_;
};

}  // namespace quorvel::test
