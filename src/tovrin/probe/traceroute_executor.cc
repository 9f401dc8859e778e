/*
 * Runs the traceroute program as a child process with a fixed argument list and returns its
 * standard output. It returns nothing when the arguments are invalid or the run fails.
 * Cancellation is the one failure passed on: a CanceledError from the child runner, or any error
 * while the stop token is set, is thrown as CanceledError, so callers cannot mistake a stopped run
 * for a failed one.
 */
#include "tovrin/probe/traceroute_executor.h"

#include <algorithm>

#include "shared/base/ascii_text.h"
#include "shared/diagnostics/errors.h"
#include "shared/process/child_process.h"

namespace Varnel::Tovrin::Probe {
namespace {

using Shared::Diagnostics::ArgumentError;
using Shared::Diagnostics::CanceledError;
using Shared::Diagnostics::Error;
using Shared::Diagnostics::ErrorKind;

constexpr int kMaxHopsLimit = 255;

}  // namespace

TracerouteExecutor::TracerouteExecutor(std::string program, std::optional<std::chrono::milliseconds> run_timeout)
    : program_(std::move(program)), run_timeout_(run_timeout) {}

void TracerouteExecutor::ConfigureArguments(std::vector<std::string>& arguments, std::string_view target,
                                            int max_hops) {
  if (Shared::Base::IsBlank(target)) throw ArgumentError("targetHost is required (Parameter 'targetHost')");
  if (max_hops <= 0) {
    throw ArgumentError("maxHops must be greater than 0 (Parameter 'maxHops', actual value " +
                        std::to_string(max_hops) + ").");
  }
  // ICMP echo, numeric output, three queries per hop, a two-second wait per query, then the hop
  // limit.
  arguments.insert(arguments.end(), {"-I", "-n", "-q", "3", "-w", "2", "-m", std::to_string(max_hops)});
  arguments.emplace_back(target);
}

std::chrono::milliseconds TracerouteExecutor::RunTimeout(int max_hops) {
  // Allows three 2-second waits per hop plus 30 s of slack; for example, 30 hops give 30*3*2000 +
  // 30000 = 210000 ms. Clamping to 1..255 bounds the product.
  return std::chrono::milliseconds(std::clamp(max_hops, 1, kMaxHopsLimit) * 3 * 2000 + 30'000);
}

std::optional<std::string> TracerouteExecutor::RunAsync(std::string_view target, int max_hops,
                                                        std::stop_token stop) const {
  Shared::Process::ChildProcessSpec child_launch;
  child_launch.program = program_;
  try {
    ConfigureArguments(child_launch.arguments, target, max_hops);
  } catch (const ArgumentError&) {
    return std::nullopt;
  }
  child_launch.standard_input = Shared::Process::StandardInput::kNull;
  child_launch.max_captured_bytes = kMaxOutputBytes;
  child_launch.read_output_to_end = true;
  child_launch.timeout = run_timeout_.value_or(RunTimeout(max_hops));
  child_launch.on_stop = Shared::Process::StopAction::kAbandon;
  // Times are read with a "." separator.
  child_launch.set_variables = {{"LC_ALL", "C"}};
  try {
    Shared::Process::ChildProcessResult result = Shared::Process::RunChildProcess(child_launch, stop);
    return std::move(result.standard_output);
  } catch (const Error& error) {
    if (error.Kind() == ErrorKind::kCanceled) throw;
    // After a stop request, any other error is reported as cancellation, since the stop may be
    // what made the run fail.
    if (stop.stop_requested()) throw CanceledError("The traceroute run was cancelled.");
    return std::nullopt;
  } catch (const std::exception&) {
    if (stop.stop_requested()) throw CanceledError("The traceroute run was cancelled.");
    return std::nullopt;
  }
}

}  // namespace Varnel::Tovrin::Probe
