#pragma once
// Whether a process has ended, for tests that check no child is left behind.
#include <sys/types.h>

#include <chrono>

namespace quorvel::test {

// True once `pid` names no live process (gone, or a zombie waiting for its new
// parent); polls for at most `limit`.
bool process_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

}  // namespace quorvel::test
