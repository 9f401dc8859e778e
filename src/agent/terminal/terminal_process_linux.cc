#include "agent/terminal/terminal_process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "shared/base/bounded_file_reader.h"
#include "shared/process/child_process.h"

namespace Varnel::Agent::Terminal {
namespace {

constexpr int kKillRounds = 20;

struct ProcStat {
  pid_t pid = 0;
  char state = '?';
  pid_t parent = 0;
  pid_t session = 0;
};

// Reads /proc/<pid>/stat: "pid (comm) state ppid pgrp session ...". The
// command name may hold spaces and parentheses, so the fields are taken
// after the last ")".
std::optional<ProcStat> ReadStat(pid_t pid) {
  const std::optional<std::string> text =
      Shared::Base::TryReadFileBounded("/proc/" + std::to_string(pid) + "/stat", 64 * 1024);
  if (!text) return std::nullopt;
  const std::string line = text->substr(0, text->find('\n'));
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  ProcStat stat;
  pid_t group = 0;
  stat.pid = pid;
  if (!(fields >> stat.state >> stat.parent >> group >> stat.session)) return std::nullopt;
  return stat;
}

std::vector<ProcStat> ReadAllStats() {
  std::vector<ProcStat> all;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return all;
  while (dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    const char* name = entry->d_name;
    const char* end = name + std::char_traits<char>::length(name);
    auto [ptr, error] = std::from_chars(name, end, pid);
    if (error != std::errc() || ptr != end || pid <= 0) continue;
    if (auto stat = ReadStat(pid)) all.push_back(*stat);
  }
  ::closedir(proc);
  return all;
}

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

}  // namespace

TerminalProcess::TerminalProcess(pid_t pid) : pid_(pid), pid_fd_(OpenPidFd(pid)) {}

TerminalProcess::TerminalProcess(TerminalProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pid_fd_(std::exchange(other.pid_fd_, -1)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)) {}

TerminalProcess& TerminalProcess::operator=(TerminalProcess&& other) noexcept {
  if (this != &other) {
    Release();
    pid_ = std::exchange(other.pid_, -1);
    pid_fd_ = std::exchange(other.pid_fd_, -1);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
  }
  return *this;
}

TerminalProcess::~TerminalProcess() { Release(); }

void TerminalProcess::Release() {
  if (pid_ > 0 && !TryReap()) {
    KillTree();
    Wait();
  }
  if (pid_fd_ >= 0) ::close(std::exchange(pid_fd_, -1));
  pid_ = -1;
}

std::optional<int> TerminalProcess::TryReap() {
  while (pid_ > 0 && !exit_code_) {
    int status = 0;
    pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped == pid_) {
      exit_code_ = Shared::Process::DecodeWaitStatus(status);
    } else if (reaped == 0) {
      break;
    } else if (errno != EINTR) {
      exit_code_ = -1;  // reaped elsewhere: the status is unknown
    }
  }
  return exit_code_;
}

int TerminalProcess::Wait() {
  while (pid_ > 0 && !exit_code_) {
    int status = 0;
    pid_t reaped = ::waitpid(pid_, &status, 0);
    if (reaped == pid_) {
      exit_code_ = Shared::Process::DecodeWaitStatus(status);
    } else if (reaped < 0 && errno != EINTR) {
      exit_code_ = -1;
    }
  }
  return exit_code_.value_or(-1);
}

bool TerminalProcess::IsLive(pid_t pid) {
  auto stat = ReadStat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

std::vector<pid_t> TerminalProcess::ListTree(pid_t pid) {
  std::vector<ProcStat> all = ReadAllStats();
  std::set<pid_t> tree{pid};
  for (const auto& stat : all) {
    if (stat.session == pid) tree.insert(stat.pid);
  }
  // Descendants by parent, also those that started a session of their own.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& stat : all) {
      if (tree.count(stat.parent) != 0 && tree.insert(stat.pid).second) grew = true;
    }
  }
  std::vector<pid_t> live;
  for (const auto& stat : all) {
    if (tree.count(stat.pid) != 0 && stat.state != 'Z' && stat.state != 'X') live.push_back(stat.pid);
  }
  return live;
}

void TerminalProcess::KillTree() {
  if (pid_ > 0 && !exit_code_) KillProcessTree(pid_);
}

void TerminalProcess::KillProcessTree(pid_t root) {
  if (root <= 0) return;
  // The tree is listed before anything dies: a killed parent's children are
  // handed to another parent at once and would drop out of the tree.
  std::vector<pid_t> live = ListTree(root);
  ::kill(-root, SIGKILL);
  for (int round = 0; round < kKillRounds && !live.empty(); ++round) {
    for (pid_t member : live) {
      if (member != ::getpid()) ::kill(member, SIGKILL);
    }
    live = ListTree(root);
  }
}

}  // namespace Varnel::Agent::Terminal
