// Runs the operator's post-hook scripts ("PostHookScript" in agent.conf and
// in <Certificate> blocks) through /bin/bash after certificate material
// changed, and logs their outcome.
//
// The hook is started as `/bin/bash -c <script>` with the agent's standard
// input and working directory and the agent's environment minus the install
// secret. Its output is captured up to a bounded size. The runner waits for
// the hook process itself to exit, not for its output pipes to close, so a
// hook that leaves a daemon behind does not hold the sync. A hook is never
// killed: when the stop token fires while it runs, the runner gives up
// waiting, hands the child to a reaper, logs that the hook was left running
// and tells its caller so (the sync cycle is then not complete).
//
// Stateless apart from its options; RunAsync runs on the caller's thread
// (the certificate-sync worker) and never throws.
#ifndef VARNEL_AGENT_INTEGRATIONS_POST_HOOK_RUNNER_H_
#define VARNEL_AGENT_INTEGRATIONS_POST_HOOK_RUNNER_H_

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "shared/diagnostics/logger.h"

namespace Varnel::Agent::Integrations::Generic {

// How one run ended, for the caller.
enum class PostHookOutcome {
  kNotRun,       // a blank script
  kFinished,     // the hook exited (with any code) and was logged
  kCouldNotRun,  // starting, waiting or reading failed
  kLeftRunning,  // the agent stopped while the hook ran; it goes on alone
};

class PostHookRunner {
 public:
  struct Options {
    // The shell that runs the script (a seam for tests).
    std::string shell_path = "/bin/bash";
    // At most this many bytes of each output stream are kept for the log;
    // the rest is read and dropped so the hook never blocks on a full pipe.
    std::size_t max_captured_bytes = 64 * 1024;
  };

  PostHookRunner();
  explicit PostHookRunner(Options options);

  // Runs `script` to completion and logs "post-hook: ..." lines. A blank
  // script does nothing.
  PostHookOutcome RunAsync(std::string_view post_hook_script, Shared::Diagnostics::ILogger& logger,
                           std::stop_token stop) const;

 private:
  Options options_;
};

}  // namespace Varnel::Agent::Integrations::Generic

#endif  // VARNEL_AGENT_INTEGRATIONS_POST_HOOK_RUNNER_H_
