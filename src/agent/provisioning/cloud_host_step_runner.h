// Runs one provisioning step: the step's script through "/bin/bash -c" as
// the shared child-process runner starts it (the agent's environment without
// the install secret, its working directory, standard input from /dev/null),
// in a process group of its own.
//
// The runner waits for the shell to exit, not for its output pipes to close,
// so a background process the script leaves behind cannot hold the step (or
// the playbook) open. Output is captured up to a bound per stream. A step
// still running at the time limit (15 minutes) is killed with its whole
// process group and reported as timed out.
//
// Outcomes, as the server receives them in the report's error text:
//   blank script      "Step '<label>' has an empty script."
//   cannot start      "Step '<label>' failed to start."
//   time limit        "Step '<label>' timed out."
//   exit code N != 0  "Step '<label>' failed (exit N). <detail>" trimmed, the
//                     detail being standard error trimmed, else standard
//                     output trimmed, cut to its first 512 characters
//   anything else     "Step '<label>' could not run: <failure type>"
//
// Stateless apart from its options; any thread. Run blocks the caller for
// the whole step and takes no stop token: a step is never cut short by an
// agent stop.
#ifndef VARNEL_AGENT_PROVISIONING_CLOUD_HOST_STEP_RUNNER_H_
#define VARNEL_AGENT_PROVISIONING_CLOUD_HOST_STEP_RUNNER_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace Varnel::Agent::Provisioning {

// A step's result: no error and ok, or the error text and not ok.
struct CloudHostStepResult {
  std::optional<std::string> Error;
  bool Ok = false;
};

struct CloudHostStepOptions {
  static constexpr std::chrono::milliseconds kDefaultTimeLimit{15 * 60 * 1000};

  std::string shell = "/bin/bash";
  std::chrono::milliseconds time_limit = kDefaultTimeLimit;
  // Bytes kept per output stream; the rest is read and dropped.
  std::size_t max_captured_bytes = 64 * 1024;
  // How long output still buffered after the shell exited is read.
  std::chrono::milliseconds output_drain_limit{250};
};

class CloudHostStepRunner {
 public:
  static constexpr std::size_t kMaxDetailCharacters = 512;

  explicit CloudHostStepRunner(CloudHostStepOptions options = {});

  CloudHostStepResult Run(std::string_view label, std::string_view script) const;

  // The failure detail of a step that exited non-zero: `standard_error`
  // trimmed, else `standard_output` trimmed, each with its line breaks made
  // "\n", cut to its first 512 characters (whole UTF-8 sequences).
  static std::string DescribeFailureDetail(std::string_view standard_output, std::string_view standard_error);

 private:
  CloudHostStepOptions options_;
};

}  // namespace Varnel::Agent::Provisioning

#endif  // VARNEL_AGENT_PROVISIONING_CLOUD_HOST_STEP_RUNNER_H_
