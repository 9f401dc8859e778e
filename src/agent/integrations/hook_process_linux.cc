/*
 * Runs one post hook as `<shell> -c <script>` by filling a child-process spec and handing it to
 * the shared child runner, then moves the exit code and both captured streams into a
 * HookProcessResult. Errors from the runner are rethrown with messages that name the post hook,
 * and the environment filter only delegates to the shared one.
 */
#include "agent/integrations/hook_process_linux.h"

#include "shared/diagnostics/errors.h"
#include "shared/process/child_process.h"

namespace Varnel::Agent::Integrations::Generic {

std::vector<std::string> FilterHookEnvironment(const std::vector<std::string>& environment) {
  return Shared::Process::FilterChildEnvironment(environment);
}

HookProcessResult RunHookProcess(const std::string& shell_path, const std::string& script,
                                 std::size_t max_captured_bytes, std::stop_token stop) {
  // Checked before anything is spawned, so a stop that is already set starts no process at all.
  if (stop.stop_requested()) {
    throw Shared::Diagnostics::CanceledError("The post hook was not started because the agent is stopping.");
  }
  Shared::Process::ChildProcessSpec child_launch;
  child_launch.program = shell_path;
  child_launch.arguments = {"-c", script};
  // A hook keeps the agent's standard input, is never killed and is waited
  // for until it exits, not until everything it started closed its output.
  child_launch.standard_input = Shared::Process::StandardInput::kInherit;
  child_launch.max_captured_bytes = max_captured_bytes;
  child_launch.on_stop = Shared::Process::StopAction::kAbandon;
  // Cancellation and start failures keep their error type but get messages naming the post hook;
  // any other exception passes through unchanged.
  try {
    Shared::Process::ChildProcessResult result = Shared::Process::RunChildProcess(child_launch, stop);
    return HookProcessResult{result.exit_code, std::move(result.standard_output), std::move(result.standard_error)};
  } catch (const Shared::Diagnostics::CanceledError&) {
    throw Shared::Diagnostics::CanceledError("Stopped waiting for the post hook because the agent is stopping.");
  } catch (const Shared::Diagnostics::IoError& error) {
    throw Shared::Diagnostics::IoError("Could not start the post hook: " + error.Message());
  }
}

}  // namespace Varnel::Agent::Integrations::Generic
