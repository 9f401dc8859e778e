/*
 * Runs an agent binary as a child process for tests. The constructor spawns it at once with
 * posix_spawn, using the options' arguments, an explicit environment, a working directory and
 * stdout/stderr redirection; a failed start is recorded in start_error_ rather than thrown. pid_
 * and the cached wait status status_ decide what the other methods may do. Waits poll waitpid with
 * WNOHANG every 5 ms, output is read back from the redirect files, and the destructor kills and
 * reaps a child that was never reaped.
 */
#include "testing/support/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <thread>
#include <utility>

#include "testing/support/temp_dir.h"

namespace Varnel::Testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 5ms;

std::string ReadIfExists(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.empty() || !std::filesystem::exists(path, ec)) return {};
  return ReadFile(path);
}

}  // namespace

// The child's environment is exactly this list and does not inherit the test's environment; extra
// entries are appended after the three fixed ones.
std::vector<std::string> AgentTestEnvironment(const std::filesystem::path& home, std::vector<std::string> extra) {
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + home.string(),
                                          "VARNEL_AGENT_MACHINE_ID=" + std::string(AgentProcess::kTestMachineId)};
  environment.insert(environment.end(), std::make_move_iterator(extra.begin()),
                     std::make_move_iterator(extra.end()));
  return environment;
}

AgentProcessOptions AgentServiceOptions(const std::filesystem::path& program, const std::filesystem::path& dir,
                                        const std::filesystem::path& config_path,
                                        const std::filesystem::path& trust_file) {
  return AgentProcessOptions{
      .program = program,
      .args = {"--ConfigPath", config_path.string()},
      .environment = AgentTestEnvironment(dir / "home", {"SSL_CERT_FILE=" + trust_file.string()}),
      .working_directory = dir,
      .stdout_path = dir / "agent.out",
      .stderr_path = dir / "agent.err",
  };
}

AgentProcess::AgentProcess(AgentProcessOptions options) : options_(std::move(options)) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!options_.working_directory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options_.working_directory.c_str());
  // An already-open stdout_fd takes precedence over stdout_path; the files are truncated and
  // created with mode 0600.
  if (options_.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options_.stdout_fd, STDOUT_FILENO);
  } else if (!options_.stdout_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options_.stdout_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (!options_.stderr_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options_.stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // These signals are reset to their default action and the mask is cleared, so the child does not
  // inherit ignored or blocked signals from the test process.
  for (int signal_number : {SIGPIPE, SIGTERM, SIGINT, SIGQUIT, SIGHUP}) sigaddset(&defaults, signal_number);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // argv[0] is the program path. The strings live until posix_spawn returns, because argv and envp
  // point into them; the environment is copied so that data() gives writable char pointers.
  std::vector<std::string> argv_strings = {options_.program.string()};
  argv_strings.insert(argv_strings.end(), options_.args.begin(), options_.args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_strings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = options_.environment;
  std::vector<char*> envp;
  for (auto& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // posix_spawn returns the error number instead of setting errno, which is why rc is passed to
  // strerror.
  const int rc = posix_spawn(&pid_, options_.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    start_error_ = "Could not start " + options_.program.string() + ": " + std::strerror(rc) + ".";
  }
}

AgentProcess::~AgentProcess() {
  // Only a child that was never reaped is killed. waitpid is retried on EINTR so the child is
  // reaped before the object goes away.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

void AgentProcess::Signal(int signal_number) const {
  // Does nothing once the status is known, so a pid the system may have reused is never signalled.
  if (pid_ > 0 && !status_) ::kill(pid_, signal_number);
}

std::optional<int> AgentProcess::WaitForExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A status already collected is returned at once. With a 0 ms timeout, waitpid runs once, the
  // deadline has passed, and the loop ends.
  while (!status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  return status_;
}

bool AgentProcess::WaitForOutput(std::string_view fragment, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The output file is re-read in full on every 5 ms poll until the fragment appears, the child
  // exits, or the deadline passes.
  for (;;) {
    if (Out().find(fragment) != std::string::npos) return true;
    // One last look after the child ended: it may have written and exited.
    if (WaitForExit(0ms)) return Out().find(fragment) != std::string::npos;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Returns an empty string when no path was set or the file does not exist yet.
std::string AgentProcess::Out() const { return ReadIfExists(options_.stdout_path); }
std::string AgentProcess::Err() const { return ReadIfExists(options_.stderr_path); }

std::string DescribeWaitStatus(int status) {
  // For example, exit code 3 gives "exited with 3" and SIGKILL gives "killed by signal 9"; any
  // other status is shown raw.
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

}  // namespace Varnel::Testing
