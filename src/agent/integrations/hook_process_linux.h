// Starts one post-hook child process and waits for its exit (Linux).
//
// The child is `<shell> -c <script>` started with posix_spawn: default
// signal dispositions and an empty signal mask (the agent ignores SIGPIPE
// and blocks its stop signals), no descriptor of the agent except the three
// standard ones, and the environment without VARNEL_AGENT_IDENTITY_SECRET.
// Standard output and standard error go to pipes that are drained while
// the child runs; what exceeds the capture limit is dropped. The wait ends
// when the child process exits, whatever still holds the pipes.
//
// Called on the sync worker thread; the function keeps no state.
#ifndef VARNEL_AGENT_INTEGRATIONS_HOOK_PROCESS_LINUX_H_
#define VARNEL_AGENT_INTEGRATIONS_HOOK_PROCESS_LINUX_H_

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel::Agent::Integrations::Generic {

struct HookProcessResult {
  // The exit status, or 128 plus the signal number for a child killed by a
  // signal.
  int exit_code = 0;
  std::string standard_output;
  std::string standard_error;
};

// Runs the hook to its exit. Throws IoError when the child cannot be
// started and CanceledError when `stop` fires first; in that case the child
// keeps running, and a detached reaper drains its pipes and collects its
// exit status later.
HookProcessResult RunHookProcess(const std::string& shell_path, const std::string& script,
                                 std::size_t max_captured_bytes, std::stop_token stop);

// The environment for a hook: `environment` ("NAME=value" entries) without
// the entries a hook must not see.
std::vector<std::string> FilterHookEnvironment(const std::vector<std::string>& environment);

}  // namespace Varnel::Agent::Integrations::Generic

#endif  // VARNEL_AGENT_INTEGRATIONS_HOOK_PROCESS_LINUX_H_
