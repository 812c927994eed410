#pragma once
// The null-ended char* array that exec and posix_spawn take (argv or envp), over strings
// it owns. Built before fork, so the child allocates nothing between fork and exec.
#include <string>
#include <utility>
#include <vector>

namespace quorvel::test {

class ExecArgs {
 public:
  explicit ExecArgs(std::vector<std::string> items) : items_(std::move(items)) {
    for (auto& s : items_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
  }
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;

  char** data() { return ptrs_.data(); }
  char* const* data() const { return ptrs_.data(); }
  const std::vector<std::string>& items() const { return items_; }

 private:
  std::vector<std::string> items_;
  std::vector<char*> ptrs_;
};

}  // namespace quorvel::test
