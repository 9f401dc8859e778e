/*
 * Runs the service's start-up before the host is built. It resolves the agent.conf path from the
 * host configuration and clears stale temporary files beside it. It then runs the one-time
 * enrollment through a bootstrap wired to a TPM identity probe and an enrollment runner. Finally
 * it validates and loads the configuration and clears stale temporary files in the identity
 * directory. Exceptions caught here are written to the console's error stream and become exit code
 * 1, while a nonzero enrollment result passes through unchanged. The args overload only builds the
 * host configuration and delegates to the configuration overload.
 */
#include "agent/hosting/agent_startup.h"

#include <chrono>
#include <exception>
#include <filesystem>

#include "agent/configuration/agent_config_bootstrap.h"
#include "agent/configuration/agent_config_bootstrap_enrollment.h"
#include "shared/base/ascii_text.h"
#include "shared/base/atomic_file_writer.h"
#include "agent/hosting/agent_cli.h"
#include "agent/identity/agent_tpm_identity_probe.h"
#include "shared/base/stale_temporary_files.h"
#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/hosting/host_configuration.h"

namespace Varnel::Agent::Hosting {
namespace {

using Configuration::CommandConsole;

// Sends the enroll help text to the console's error stream; each enrollment runner built here gets
// it as its usage writer.
void WriteEnrollUsage(const CommandConsole& console) {
  AgentCli::PrintEnrollHelp([&console](std::string_view text) { console.Error(text); });
}

}  // namespace

// Keeps the host, the optional environment and the client factory for later runs; nothing else is
// stored, so both start-up overloads can be const.
AgentStartup::AgentStartup(Configuration::AgentConfigurationHost host,
                           std::optional<std::vector<std::string>> environment,
                           Identity::AgentEnrollmentRunner::EnrollmentClientFactory client_factory)
    : host_(std::move(host)), environment_(std::move(environment)), client_factory_(std::move(client_factory)) {}

// A throw while building the host configuration from `args` and the stored environment ends with
// exit code 1 before any file is touched.
int AgentStartup::PrepareAndValidateOrExitAsync(std::span<const std::string> args, std::stop_token stop) const {
  Shared::Hosting::HostConfiguration configuration;
  try {
    configuration = Shared::Hosting::HostConfiguration::ForServiceHost(args, environment_);
  } catch (const std::exception& failure) {
    host_.console.ErrorLine("Startup failed: the command line could not be read (" + std::string(failure.what()) +
                            ").");
    return 1;
  }
  // The resolved path in the outcome is dropped; this overload reports only the exit code.
  return PrepareAndValidateOrExitAsync(configuration, stop).exit_code;
}

StartupOutcome AgentStartup::PrepareAndValidateOrExitAsync(const Shared::Hosting::HostConfiguration& configuration,
                                                           std::stop_token stop) const {
  // Bound once so every message below goes to the same console that the enrollment and validation
  // steps write to.
  const CommandConsole& console = host_.console;
  // Temporary files last written before this point were left by a process
  // that died mid-write (a live writer keeps its file's time fresh).
  const auto started = std::chrono::system_clock::now();
  // Filled inside the try so a resolver throw is reported with the same command-line message and
  // an empty path.
  std::string config_path;
  try {
    const std::string raw = configuration.ConfigPath();
    const Configuration::AgentConfigPathResolver paths = host_.PathResolver();
    // A blank ConfigPath selects the resolver's default location; otherwise the raw value is
    // resolved, and in the tests a relative value lands under the executable directory.
    config_path = Shared::Base::IsBlank(raw) ? paths.ResolveDefaultPath() : paths.Resolve(raw);
  } catch (const std::exception& failure) {
    console.ErrorLine("Startup failed: the command line could not be read (" + std::string(failure.what()) + ").");
    return {.exit_code = 1, .config_path = {}};
  }

  // Only temporaries tied to agent.conf's own file name are removed from its directory, so another
  // file's temporary there stays (the tests keep an operator's .notes.conf temporary).
  const std::filesystem::path config_file(config_path);
  Shared::Base::RemoveStaleTemporaryFiles(Shared::Base::DirectoryOf(config_file),
                                          std::vector<std::string>{config_file.filename().string()}, started);

  // The enrollment lambda below captures this runner by reference; both are locals of this call,
  // so the runner outlives every use of `enrollment`.
  const Identity::AgentEnrollmentRunner runner(host_, client_factory_, WriteEnrollUsage);
  // Copied out of host_ so the probe lambda holds its own key store host by value.
  const Keys::AgentKeyStoreHost key_host = host_.key_host;
  const Configuration::AgentConfigBootstrapEnrollment enrollment(
      host_,
      [key_host](const Shared::Configuration::ClientConfig& config) {
        return Identity::AgentTpmIdentityProbe::IsClientIdentityUsable(config, key_host);
      },
      [&runner](std::span<const std::string> enroll_args, std::stop_token enroll_stop) {
        return runner.RunAsync(enroll_args, enroll_stop);
      });
  // A nonzero result from the enrollment step becomes the exit code unchanged; per the tests it is
  // 0 when agent.conf has no token or the token was only removed because a usable identity already
  // existed.
  const int enrolled = enrollment.EnsureIdentityAsync(config_path, stop);
  if (enrolled != 0) return {.exit_code = enrolled, .config_path = {}};

  try {
    // Validation follows enrollment so a freshly written identity is what gets checked; the
    // identity directory is known only from the loaded configuration, so its cleanup must come
    // after this load.
    const Shared::Configuration::ClientConfig config = Configuration::AgentConfigBootstrap(host_).ValidateAndLoad(config_path);
    // The identity directory is the agent's alone: every temporary file there is its own.
    Shared::Base::RemoveStaleTemporaryFiles(Shared::Configuration::AgentIdentityPathResolver::ResolveIdentityPath(config),
                                            {}, started);
  } catch (const std::exception& failure) {
    // Uses the enrollment bootstrap's formatting, so validation failures print in the same
    // "Startup failed: " form as enrollment ones.
    console.ErrorLine(Configuration::AgentConfigBootstrapEnrollment::StartupFailureLine(failure));
    return {.exit_code = 1, .config_path = {}};
  }
  // Only success carries the path; it is moved out because nothing reads config_path afterwards.
  return {.exit_code = 0, .config_path = std::move(config_path)};
}

// Runs over the system host with an empty client factory, which the constructor's contract maps to
// the production client; no stop token is passed to the run.
int AgentStartup::RunEnrollCommand(std::span<const std::string> args) {
  const Identity::AgentEnrollmentRunner runner(Configuration::AgentConfigurationHost::System(), {}, WriteEnrollUsage);
  return runner.RunAsync(args);
}

}  // namespace Varnel::Agent::Hosting
