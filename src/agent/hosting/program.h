// The process entry of varnel-agent: help, one-shot commands or the service.
//
// Main answers help requests (AgentCli), then dispatches on the first
// arguments, exactly and case-sensitively, in this order: "enroll",
// "terminal-session", "tpm status", "migrate-to-tpm". Anything else runs the
// service: start-up preparation, then the service host until an orderly stop
// (exit code 0). A command not part of this build prints one line on standard
// error and exits 1.
//
// Main(args) is the production entry: it ignores SIGPIPE, takes the commands
// and the start-up preparation from the composition root, runs the service
// with its signal thread, and before returning waits for every worker thread
// still running (worker threads are foreground threads). A stop signal
// during start-up preparation cancels it at once (a first enrollment's
// request included) and ends the process as an orderly stop does (exit code
// 0, no host built). Main(args,
// dependencies) is the same dispatch over given parts, for tests.
// Called once, on the entry thread.
#ifndef VARNEL_AGENT_HOSTING_PROGRAM_H_
#define VARNEL_AGENT_HOSTING_PROGRAM_H_

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "agent/hosting/agent_cli.h"
#include "agent/hosting/agent_composition_root.h"

namespace Varnel::Agent::Hosting {

struct ProgramDependencies {
  AgentCommandTable commands;
  // Run before the service host; empty means no preparation. 0 builds the
  // host, any other value is the exit code.
  std::function<int(std::span<const std::string> args)> prepare_startup;
  // Builds and runs the service host with the full argument vector until it
  // has stopped; returns the exit code.
  std::function<int(std::span<const std::string> args)> run_service_host;
  ConsoleWriters writers = ConsoleWriters::Standard();
};

class Program {
 public:
  static constexpr std::string_view kEnrollmentFailedLine =
      "Enrollment could not be completed. Check the output above and try again.";

  static int Main(std::span<const std::string> args);
  static int Main(std::span<const std::string> args, const ProgramDependencies& dependencies);

  // The production service host: the host configuration layers, the console
  // logger, the composition root's shared objects and the signal thread.
  // The host signals must already be blocked on the calling thread.
  static int RunServiceHost(std::span<const std::string> args);
};

}  // namespace Varnel::Agent::Hosting

#endif  // VARNEL_AGENT_HOSTING_PROGRAM_H_
