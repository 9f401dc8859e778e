#include "agent/hosting/program.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <exception>
#include <memory>

#include "agent/hosting/agent_service_host.h"
#include "agent/hosting/agent_signal_thread.h"
#include "shared/diagnostics/console_logger.h"
#include "shared/diagnostics/errors.h"
#include "shared/hosting/host_configuration.h"
#include "shared/hosting/worker_thread.h"

namespace Varnel::Agent::Hosting {
namespace {

std::string FailureMessage(const std::exception& error) {
  std::string message = error.what();
  return message.empty() ? std::string("The operation failed.") : message;
}

// Runs a command that reports its own failures; a failure that escapes it
// anyway is printed as its message alone and gives exit code 1.
int RunGuarded(const std::function<int()>& run, const ConsoleWriters& writers) {
  try {
    return run();
  } catch (const std::exception& error) {
    writers.err(FailureMessage(error) + "\n");
  } catch (...) {
    writers.err("The command failed.\n");
  }
  return 1;
}

int RunCommand(const AgentCommand& command, std::string_view words, std::span<const std::string> rest,
               const ConsoleWriters& writers) {
  if (!command) {
    writers.err("varnel-agent: the command \"" + std::string(words) + "\" is not available in this build.\n");
    return 1;
  }
  return RunGuarded([&] { return command(rest); }, writers);
}

}  // namespace

int Program::Main(std::span<const std::string> args, const ProgramDependencies& dependencies) {
  const ConsoleWriters& writers = dependencies.writers;
  int exit_code = 0;
  if (AgentCli::TryHandle(args, exit_code, writers)) return exit_code;

  const AgentCommandTable& commands = dependencies.commands;
  if (!args.empty() && args[0] == "enroll") {
    if (!commands.enroll) return RunCommand(commands.enroll, "enroll", args.subspan(1), writers);
    try {
      return commands.enroll(args.subspan(1));
    } catch (...) {
      writers.err(std::string(kEnrollmentFailedLine) + "\n");
      return 1;
    }
  }
  if (!args.empty() && args[0] == "terminal-session") {
    return RunCommand(commands.terminal_session, "terminal-session", args.subspan(1), writers);
  }
  if (args.size() >= 2 && args[0] == "tpm" && args[1] == "status") {
    return RunCommand(commands.tpm_status, "tpm status", args.subspan(2), writers);
  }
  if (!args.empty() && args[0] == "migrate-to-tpm") {
    return RunCommand(commands.migrate_to_tpm, "migrate-to-tpm", args.subspan(1), writers);
  }

  // Anything else runs the service. The host configuration is built once
  // and agent.conf located once, by start-up, for every worker.
  return RunGuarded(
      [&] {
        AgentHostContext context;
        try {
          context.configuration = Shared::Hosting::HostConfiguration::ForServiceHost(args, dependencies.environment);
        } catch (const Shared::Diagnostics::FormatError& error) {
          writers.err("Startup failed: " + error.Message() + "\n");
          return 1;
        }
        if (dependencies.prepare_startup) {
          StartupOutcome prepared = dependencies.prepare_startup(context.configuration);
          if (prepared.exit_code != 0) return prepared.exit_code;
          context.config_path = std::move(prepared.config_path);
        }
        return dependencies.run_service_host ? dependencies.run_service_host(std::move(context)) : 0;
      },
      writers);
}

int Program::Main(std::span<const std::string> args) {
  AgentSignalThread::IgnoreBrokenPipe();
#if defined(__GLIBC__)
  // One malloc arena for every thread: the workers are mostly idle and
  // allocate little, and malloc_trim gives back the free top of the main
  // arena only (glibc would create up to eight arenas per core, each keeping
  // its own freed memory).
  ::mallopt(M_ARENA_MAX, 1);
#endif
  int exit_code = 1;
  try {
    ProgramDependencies dependencies;
    dependencies.commands = AgentCompositionRoot::BuildCommands();
    StartupPreparation prepare = AgentCompositionRoot::BuildStartupPreparation();
    bool stopped_during_startup = false;
    dependencies.prepare_startup = [prepare,
                                    &stopped_during_startup](const Shared::Hosting::HostConfiguration& configuration) {
      // Service mode: block the host signals before any thread exists, so
      // only a signal thread ever takes them. Until the host has its own,
      // one takes the stop signals (SIGHUP stays pending for the host).
      AgentSignalThread::BlockHostSignals();
      std::stop_source stopping;
      AgentSignalThread signals({.on_stop = [&stopping] { stopping.request_stop(); }, .on_reload = {}});
      signals.Start();
      StartupOutcome prepared;
      try {
        prepared = prepare ? prepare(configuration, stopping.get_token()) : StartupOutcome{};
      } catch (...) {
        signals.Shutdown();
        throw;
      }
      signals.Shutdown();
      // Whatever the cancelled step reported, a stop is an orderly end.
      stopped_during_startup = stopping.stop_requested();
      return stopped_during_startup ? StartupOutcome{} : prepared;
    };
    dependencies.run_service_host = [&stopped_during_startup](AgentHostContext context) {
      return stopped_during_startup ? 0 : Program::RunServiceHost(std::move(context));
    };
    exit_code = Main(args, dependencies);
  } catch (const std::exception& error) {
    ConsoleWriters::Standard().err(FailureMessage(error) + "\n");
  } catch (...) {
    ConsoleWriters::Standard().err("varnel-agent failed.\n");
  }
  // Worker threads are foreground threads: one that outlived its join keeps
  // the process alive until it ends.
  Shared::Hosting::WorkerThreadRegistry::WaitForAll();
  return exit_code;
}

int Program::RunServiceHost(AgentHostContext context) {
  context.loggers = std::make_shared<Shared::Diagnostics::AgentConsoleLoggerProvider>();
  AgentServiceHost host(std::move(context));
  AgentSignalThread signals({
      .on_stop = [&host] { host.RequestStop(); },
      .on_reload = [&host] { host.Reload(); },
  });
  signals.Start();
  int exit_code;
  try {
    exit_code = host.Run();
  } catch (...) {
    signals.Shutdown();
    throw;
  }
  signals.Shutdown();
  return exit_code;
}

}  // namespace Varnel::Agent::Hosting
