// Runs the system's traceroute program directly (no shell) and returns its
// standard output: "traceroute" "-I" "-n" "-q" "3" "-w" "2" "-m" <hops>
// <target>.
//
// The output is kept up to kMaxOutputBytes (the rest is read and dropped);
// standard error is read and ignored; the exit status is not looked at. A
// run is bounded by its own limits plus a margin (kill at RunTimeout); a
// stop request abandons the child to the shared runner's reaper, which
// collects it when it ends, and raises CanceledError. Every child is reaped.
// Targets the probe checks refuse never reach this class. Stateless apart
// from the program name; any thread.
#ifndef VARNEL_TOVRIN_PROBE_TRACEROUTE_EXECUTOR_H_
#define VARNEL_TOVRIN_PROBE_TRACEROUTE_EXECUTOR_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel::Tovrin::Probe {

class TracerouteExecutor {
 public:
  static constexpr std::size_t kMaxOutputBytes = 64 * 1024;

  // `program` is looked up on PATH when it holds no "/"; `run_timeout`
  // replaces RunTimeout() (tests).
  explicit TracerouteExecutor(std::string program = "traceroute",
                              std::optional<std::chrono::milliseconds> run_timeout = std::nullopt);

  // Appends the arguments above. A blank target throws ArgumentError
  // "targetHost is required"; `max_hops` of 0 or less throws ArgumentError
  // naming "maxHops".
  static void ConfigureArguments(std::vector<std::string>& arguments, std::string_view target, int max_hops);

  // How long a run of `max_hops` hops may take: 3 probes of 2 s per hop and
  // a margin of 30 s.
  static std::chrono::milliseconds RunTimeout(int max_hops);

  // The program's standard output, or nothing when it cannot run. Throws
  // CanceledError when `stop` fires.
  std::optional<std::string> RunAsync(std::string_view target, int max_hops, std::stop_token stop) const;

 private:
  std::string program_;
  std::optional<std::chrono::milliseconds> run_timeout_;
};

}  // namespace Varnel::Tovrin::Probe

#endif  // VARNEL_TOVRIN_PROBE_TRACEROUTE_EXECUTOR_H_
