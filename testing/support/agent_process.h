// A child process for tests that run a real program (the varnel-agent
// binary): spawned with its arguments, an exact environment and a working
// directory, standard output and error in files, signalled, waited for with a
// deadline and always reaped.
//
// The child starts with default dispositions for the stop signals, SIGHUP and
// SIGPIPE and an empty signal mask, whatever the test runner inherited, so the
// program's own signal handling is what a test sees.
//
// Ownership and threads: the test owns the process; the destructor kills a
// child that is still running (SIGKILL) and reaps it. One thread only.
#ifndef VARNEL_TESTING_SUPPORT_AGENT_PROCESS_H_
#define VARNEL_TESTING_SUPPORT_AGENT_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel::Testing {

struct AgentProcessOptions {
  std::filesystem::path program;
  std::vector<std::string> args;         // after argv[0] (which is `program`)
  std::vector<std::string> environment;  // "NAME=value", exactly these
  std::filesystem::path working_directory;
  std::filesystem::path stdout_path;  // created (0600), truncated
  std::filesystem::path stderr_path;  // created (0600), truncated
  // When >= 0, standard output goes to this descriptor instead of stdout_path.
  int stdout_fd = -1;
};

// The environment a test gives the agent: a fixed PATH, HOME inside the
// test's directory and a machine id (some machines have no /etc/machine-id),
// then `extra` entries.
std::vector<std::string> AgentTestEnvironment(const std::filesystem::path& home,
                                              std::vector<std::string> extra = {});

// The options of a varnel-agent service run from `dir`: agent.conf at
// `config_path`, HOME in dir/home, `trust_file` as the system's trusted roots
// (the enrollment client's), output in dir/agent.out and dir/agent.err.
AgentProcessOptions AgentServiceOptions(const std::filesystem::path& program, const std::filesystem::path& dir,
                                        const std::filesystem::path& config_path,
                                        const std::filesystem::path& trust_file);

class AgentProcess {
 public:
  // A machine id for VARNEL_AGENT_MACHINE_ID in tests.
  static constexpr std::string_view kTestMachineId = "0c4f1e7a9b2d4c6e8f0a1b3c5d7e9f21";

  explicit AgentProcess(AgentProcessOptions options);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  // Why the spawn failed (empty when it started).
  const std::string& StartError() const { return start_error_; }

  void Signal(int signal_number) const;
  // The raw wait status once the child has ended within `timeout` (reaped).
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
  // Waits until standard output holds `fragment`; false on timeout or when
  // the child ended first.
  bool WaitForOutput(std::string_view fragment, std::chrono::milliseconds timeout);

  std::string Out() const;
  std::string Err() const;

 private:
  AgentProcessOptions options_;
  pid_t pid_ = -1;
  std::string start_error_;
  std::optional<int> status_;
};

// "exited with N" / "killed by signal N" for failure messages.
std::string DescribeWaitStatus(int status);

}  // namespace Varnel::Testing

#endif  // VARNEL_TESTING_SUPPORT_AGENT_PROCESS_H_
