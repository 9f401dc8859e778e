/*
 * Runs a post-hook script through RunHookProcess and turns each result or error into log lines and
 * one PostHookOutcome, so nothing escapes to the caller. A nonzero exit is logged as a warning
 * with the trimmed standard error. A zero exit logs the trimmed standard output when there is any.
 */
#include "agent/integrations/post_hook_runner.h"

#include <exception>
#include <utility>

#include "agent/integrations/hook_process_linux.h"
#include "shared/configuration/case_insensitive.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Integrations::Generic {
namespace {

using Shared::Configuration::IsBlank;

std::string Trimmed(std::string_view text) { return std::string(Shared::Configuration::TrimBlanks(text)); }

}  // namespace

PostHookRunner::PostHookRunner() = default;

PostHookRunner::PostHookRunner(Options options) : options_(std::move(options)) {}

PostHookOutcome PostHookRunner::RunAsync(std::string_view post_hook_script, Shared::Diagnostics::ILogger& logger,
                                         std::stop_token stop) const {
  // Blank covers whitespace-only text such as "  \t"; nothing is logged then.
  if (IsBlank(post_hook_script)) return PostHookOutcome::kNotRun;
  logger.LogInformation("post-hook: running {Script}", post_hook_script);
  try {
    HookProcessResult result = RunHookProcess(options_.shell_path, std::string(post_hook_script),
                                              options_.max_captured_bytes, stop);
    if (result.exit_code != 0) {
      logger.LogWarning("post-hook: failed (exit {ExitCode}) {Error}", result.exit_code,
                        Trimmed(result.standard_error));
      // A failing exit still counts as kFinished; its standard output is not logged.
      return PostHookOutcome::kFinished;
    }
    std::string output = Trimmed(result.standard_output);
    if (output.empty()) {
      logger.LogInformation("post-hook: completed");
    } else {
      logger.LogInformation("post-hook: completed ({Output})", output);
    }
    return PostHookOutcome::kFinished;
  } catch (const Shared::Diagnostics::CanceledError& error) {
    // Only a cancellation with the stop token set is reported as kLeftRunning; a CanceledError
    // without it falls through to kCouldNotRun.
    if (stop.stop_requested()) {
      // The hook was started and is not killed: it is not a failure to run.
      logger.LogWarning("post-hook: left running because the agent is stopping: {Script}", post_hook_script);
      return PostHookOutcome::kLeftRunning;
    }
    logger.LogError(error, "post-hook: could not run script");
  } catch (const std::exception& error) {
    logger.LogError(error, "post-hook: could not run script");
  }
  return PostHookOutcome::kCouldNotRun;
}

}  // namespace Varnel::Agent::Integrations::Generic
