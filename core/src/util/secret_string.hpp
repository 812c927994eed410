#pragma once
// Text for passwords, passphrases and tokens: its buffer is overwritten with zeros
// when released or reassigned, and it never prints itself. A value type; not
// thread-safe.
#include <string>
#include <string_view>

namespace quorvel::core::util {

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string s) : s_(std::move(s)) {}
  explicit SecretString(std::string_view s) : s_(s) {}
  explicit SecretString(const char* s) : s_(s) {}
  SecretString(const SecretString& o) : s_(o.s_) {}
  SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
  SecretString& operator=(const SecretString& o) {
    if (this != &o) {
      wipe();
      s_ = o.s_;
    }
    return *this;
  }
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) {
      wipe();
      s_ = std::move(o.s_);
      o.wipe();
    }
    return *this;
  }
  ~SecretString() { wipe(); }

  // The secret itself; callers hand it only to the peer that needs it.
  const std::string& expose() const { return s_; }
  bool empty() const { return s_.empty(); }
  size_t size() const { return s_.size(); }
  friend bool operator==(const SecretString& a, const SecretString& b) { return a.s_ == b.s_; }

 private:
  void wipe() noexcept;
  std::string s_;
};

}  // namespace quorvel::core::util
