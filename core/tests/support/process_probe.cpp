/*
 * Answers questions about processes, descriptors, TCP sockets and memory by reading Linux's /proc
 * as text. read_proc fetches a small file whole, and all_processes uses it to build the list of
 * stat records that session_processes and descendants filter. Nothing is cached: each call reads
 * /proc afresh, so a result is a snapshot that may be outdated by the time it is returned.
 */
#include "support/process_probe.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace quorvel::test {

std::string read_proc(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Drops the part already read, so the caller gets a whole text or an empty one, never half a
      // record.
      text.clear();
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

bool process_gone(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Signal 0 sends nothing and only checks the pid. Only ESRCH proves it is gone: EPERM would
    // mean a live process of another user.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    const std::string all = read_proc("/proc/" + std::to_string(pid) + "/stat");
    auto close = all.rfind(')');
    // A zombie still answers kill, so its state letter decides. It stands two past the last ')':
    // in "12 (a) b) Z 1" that is the 'Z'. An empty text finds no ')' and leads to another round.
    if (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z') return true;
    // Tested after the probe, so even a zero limit looks once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

struct ProcStat {
  pid_t pid = 0;
  char state = 0;
  int ppid = 0;
  int session = 0;
};

// Every process /proc lists now, as its stat line tells it.
std::vector<ProcStat> all_processes() {
  std::vector<ProcStat> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Keeps the all-digit names: "self" gives 0, and a name with trailing letters leaves `end`
    // short of the terminator.
    if (pid <= 0 || *end != '\0') continue;
    const std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
    // "pid (comm) state ppid pgrp session ...": the name may hold ')'.
    const auto close = stat.rfind(')');
    // Also the way out for a process that ended since readdir: its text is empty.
    if (close == std::string::npos) continue;
    ProcStat p;
    p.pid = static_cast<pid_t>(pid);
    int pgrp = 0;
    // " S 1 40 41" gives state S, parent 1, group 40 and session 41; the group is read only to get
    // to the session.
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d %d", &p.state, &p.ppid, &pgrp, &p.session) != 4) continue;
    out.push_back(p);
  }
  ::closedir(d);
  return out;
}

bool alive(const ProcStat& p) { return p.state != 'Z' && p.state != 'X'; }

}  // namespace

std::vector<pid_t> session_processes(pid_t sid) {
  std::vector<pid_t> out;
  for (const auto& p : all_processes()) {
    if (p.session == sid && alive(p)) out.push_back(p.pid);
  }
  return out;
}

// Walks one snapshot with `parents` as a stack. With 10 the parent of 11 and 11 of 12,
// descendants(10) finds 11, pushes it, then finds 12; 10 itself is not in the result. A dead
// process is still followed, but not reported.
std::vector<pid_t> descendants(pid_t pid) {
  const auto all = all_processes();
  std::vector<pid_t> out;
  std::vector<pid_t> parents{pid};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (const auto& p : all) {
      if (p.ppid != parent) continue;
      parents.push_back(p.pid);
      if (alive(p)) out.push_back(p.pid);
    }
  }
  return out;
}

int open_descriptors(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (auto* e = ::readdir(d)) {
    // Skips "." and "..". For the calling process the count includes the descriptor that this
    // opendir holds.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

std::vector<std::string> tcp_connections_to(pid_t pid, uint16_t port) {
  // The inodes of the process's sockets ("socket:[123]").
  std::set<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(fd_dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      char target[64];
      const ssize_t n = ::readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string_view link(target, static_cast<std::size_t>(n));
      // readlink adds no terminator, hence the explicit length. "socket:[4026]" has 13 characters,
      // so substr(8, 4) gives "4026".
      if (link.starts_with("socket:[") && link.ends_with("]")) inodes.emplace(link.substr(8, link.size() - 9));
    }
    ::closedir(d);
  }
  // Indexed by the kernel's state number, which starts at 1: 08 is CLOSE-WAIT and 0A, read as hex,
  // is LISTEN.
  static const char* const kStates[] = {"",          "ESTABLISHED", "SYN-SENT",   "SYN-RECV", "FIN-WAIT-1", "FIN-WAIT-2",
                                        "TIME-WAIT", "CLOSE",       "CLOSE-WAIT", "LAST-ACK", "LISTEN",     "CLOSING"};
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_proc(table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      // "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ..."
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
      const auto colon = remote.rfind(':');
      // The port is hex after the last colon: "0100007F:1F90" is port 8080.
      if (colon == std::string::npos || std::stoul(remote.substr(colon + 1), nullptr, 16) != port) continue;
      // The tables list sockets of other processes too; the inode ties a row to `pid`.
      if (!inodes.count(inode)) continue;
      const unsigned long st = std::stoul(state, nullptr, 16);
      out.emplace_back(st < std::size(kStates) ? kStates[st] : state);
    }
  }
  return out;
}

long status_kb(pid_t pid, std::string_view field) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The colon must follow at once, so "Vm" does not match "VmRSS:". stol then skips the blanks
    // and stops before " kB".
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

long reset_peak_kb() {
  // The temporary stream closes at the end of this statement, so the reset reaches the kernel
  // before VmRSS is read.
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kb(0, "VmRSS");
}

}  // namespace quorvel::test
