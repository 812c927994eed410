#pragma once
// Whether a process has ended, for tests that check no child is left behind, and what
// its memory figures are, for tests that bound them.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::test {

// True once `pid` names no live process (gone, or a zombie waiting for its new
// parent); polls for at most `limit`.
bool process_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

// The processes of session `sid` that are alive now (zombies left out), from /proc.
std::vector<pid_t> session_processes(pid_t sid);

// The live processes below `pid` (its children, theirs, and so on).
std::vector<pid_t> descendants(pid_t pid);

// How many descriptors `pid` holds open now; -1 when /proc does not show them.
int open_descriptors(pid_t pid);

// The TCP connections `pid` holds to `port` (its sockets whose peer has that port), each
// by its state as ss names it ("ESTABLISHED", "CLOSE-WAIT"...).
std::vector<std::string> tcp_connections_to(pid_t pid, uint16_t port);

// The text of a file under /proc; empty when it cannot be read. A process may end between
// the open and the read, which then fails ("No such process"): the stream readers of the
// standard library throw on that.
std::string read_proc(const std::string& path);

// A figure of the process's status ("VmRSS", "VmHWM"), in kB: of `pid`, or of this
// process for 0; -1 when the process or the field is not there.
long status_kb(pid_t pid, std::string_view field);

// Resets this process's peak resident figure (VmHWM), so that its next reading is what
// came after; the resident set (VmRSS, kB) it starts from.
long reset_peak_kb();

}  // namespace quorvel::test
