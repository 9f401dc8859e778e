#include "agent/terminal/linux_pty.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "shared/diagnostics/errors.h"
#include "shared/keys/secret_buffer.h"
#include "shared/process/child_process.h"

namespace Varnel::Agent::Terminal {
namespace {

using Shared::Diagnostics::ArgumentError;
using Shared::Diagnostics::InvalidStateError;

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts `shell -c command` as the leader of a new session. The slave is
// opened by path in the child after setsid and without O_NOCTTY, so it
// becomes the session's controlling terminal; it is standard input and is
// duplicated onto standard output and standard error; every other
// descriptor is closed.
pid_t StartOnTerminal(const std::string& shell, const std::string& command, const std::string& slave_path) {
  Shared::Process::ChildProcessSpec child_launch;
  child_launch.set_variables = {{"TERM", std::string(LinuxPty::kTerminalType)}};
  std::vector<std::string> environment = Shared::Process::BuildChildEnvironment(child_launch);
  std::vector<std::string> arguments = {shell, "-c", command};
  std::vector<char*> envp = Pointers(environment);
  std::vector<char*> argv = Pointers(arguments);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, slave_path.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t all_signals;
  sigfillset(&all_signals);
  posix_spawnattr_setsigmask(&attributes, &empty_mask);
  posix_spawnattr_setsigdefault(&attributes, &all_signals);
  posix_spawnattr_setflags(&attributes,
                           static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID));
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, shell.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  Shared::Keys::SecureClear(environment);
  Shared::Keys::SecureClear(arguments);
  if (error != 0) throw InvalidStateError("Failed to start terminal process.");
  return pid;
}

}  // namespace

SafePtyHandle::SafePtyHandle(SafePtyHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SafePtyHandle& SafePtyHandle::operator=(SafePtyHandle&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void SafePtyHandle::Reset() {
  if (!IsInvalid()) ::close(fd_);
  fd_ = -1;
}

LinuxPtyPair LinuxPty::Open() {
  SafePtyHandle master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.Get() < 0) throw InvalidStateError("posix_openpt failed.");
  ::fcntl(master.Get(), F_SETFD, FD_CLOEXEC);  // also where posix_openpt ignores O_CLOEXEC
  if (::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0) {
    throw InvalidStateError("grantpt/unlockpt failed.");
  }
  char name[128];
  if (::ptsname_r(master.Get(), name, sizeof name) != 0) throw InvalidStateError("ptsname failed.");
  return LinuxPtyPair{std::move(master), std::string(name)};
}

int LinuxPty::SetWinsize(int master_fd, int cols, int rows) {
  winsize size{};
  size.ws_row = static_cast<unsigned short>(std::clamp(rows, kMinSize, kMaxSize));
  size.ws_col = static_cast<unsigned short>(std::clamp(cols, kMinSize, kMaxSize));
  return ::ioctl(master_fd, TIOCSWINSZ, &size);
}

LinuxPtySession LinuxPty::Spawn(const std::string& command, int cols, int rows, const LinuxPtyLaunch& launch) {
  if (command.find_first_not_of(" \t\r\n\v\f") == std::string::npos) throw ArgumentError("command is required.");
  LinuxPtyPair pair = Open();
  SetWinsize(pair.master.Get(), cols, rows);
  pid_t pid = StartOnTerminal(launch.shell, command, pair.slave_path);
  // Non-blocking from here on: the host multiplexes the master with poll.
  int flags = ::fcntl(pair.master.Get(), F_GETFL);
  if (flags >= 0) ::fcntl(pair.master.Get(), F_SETFL, flags | O_NONBLOCK);
  return LinuxPtySession{std::move(pair.master), TerminalProcess(pid)};
}

}  // namespace Varnel::Agent::Terminal
