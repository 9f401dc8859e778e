/*
 * Decides at start-up whether the one-time enrollment runs, using agent.conf and the two functions
 * handed in. EnsureIdentityAsync loads the file, makes its paths absolute and asks
 * identity_usable_; it then either scrubs the spent token, stops with an error, or builds
 * arguments with BuildEnrollmentArguments and calls enroll_. A blank path, a missing file or an
 * absent token returns 0, so ordinary start-up and its own validation go on. Every failure becomes
 * one console line and exit code 1.
 */
#include "agent/configuration/agent_config_bootstrap_enrollment.h"

#include <system_error>

#include "agent/configuration/agent_config_bootstrap.h"
#include "shared/base/ascii_text.h"
#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/configuration/client_config_enrollment_patcher.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_key_custody_resolver.h"

namespace Varnel::Agent::Configuration {
namespace {

using Shared::Configuration::AgentIdentityPathResolver;
using Shared::Configuration::ClientConfig;
using Shared::Diagnostics::Error;
using Shared::Diagnostics::ErrorKind;
using Shared::Keys::AgentKeyCustodyKind;
using Shared::Keys::AgentKeyCustodyResolver;


}  // namespace

std::string AgentConfigBootstrapEnrollment::StartupFailureLine(const std::exception& failure) {
  const auto* error = dynamic_cast<const Error*>(&failure);
  if (error != nullptr && (error->Kind() == ErrorKind::kFormat || error->Kind() == ErrorKind::kInvalidState)) {
    return "Startup failed: " + error->Message();
  }
  return "Startup failed: Configuration validation failed.";
}

AgentConfigBootstrapEnrollment::AgentConfigBootstrapEnrollment(AgentConfigurationHost host,
                                                               IdentityProbe identity_usable, EnrollmentRun enroll)
    : host_(std::move(host)), identity_usable_(std::move(identity_usable)), enroll_(std::move(enroll)) {}

void AgentConfigBootstrapEnrollment::ResolveConfiguredPaths(ClientConfig& config, std::string_view resolved_config_path,
                                                            const Shared::Configuration::IHostDirectories& directories) {
  AgentConfigBootstrap::ResolveConfiguredPaths(config, resolved_config_path, directories);
}

int AgentConfigBootstrapEnrollment::EnsureIdentityAsync(std::string_view raw_config_path,
                                                        std::stop_token cancel) const {
  if (Shared::Base::IsBlank(raw_config_path)) return 0;
  const std::string resolved = host_.PathResolver().Resolve(raw_config_path);
  if (!AgentConfigPathResolver::IsFile(resolved)) return 0;

  ClientConfig config;
  try {
    config = host_.LoadConfig(resolved);
  } catch (const std::exception& failure) {
    host_.console.ErrorLine(StartupFailureLine(failure));
    return 1;
  }
  if (Shared::Base::IsBlank(config.EnrollmentToken)) return 0;

  // Resolved before the probe, so it checks the identity at the absolute paths the enrollment
  // would also receive.
  ResolveConfiguredPaths(config, resolved, *host_.directories);

  if (identity_usable_(config)) {
    // The identity exists, so the token is spent; once removed, later starts return early at the
    // blank-token check.
    ScrubEnrollmentToken(resolved);
    return 0;
  }
  if (Shared::Base::IsBlank(config.ServerUrl)) {
    host_.console.ErrorLine(kServerUrlRequired);
    return 1;
  }

  const std::vector<std::string> args = BuildEnrollmentArguments(config, resolved);
  host_.console.OutLine(kRunningLine);
  try {
    // The enrollment's exit code is returned as is, so a nonzero code stops start-up without a
    // line from here.
    return enroll_(args, cancel);
  } catch (const Error& failure) {
    // Unlike StartupFailureLine, argument errors also have their message shown; every other
    // failure gets the generic line that points at the enrollment output above.
    if (failure.Kind() == ErrorKind::kFormat || failure.Kind() == ErrorKind::kInvalidState ||
        failure.Kind() == ErrorKind::kArgument) {
      host_.console.ErrorLine("Startup failed: " + failure.Message());
    } else {
      host_.console.ErrorLine("Enrollment could not be completed. Check the output above and try again.");
    }
  } catch (const std::exception&) {
    host_.console.ErrorLine("Enrollment could not be completed. Check the output above and try again.");
  }
  return 1;
}

std::vector<std::string> AgentConfigBootstrapEnrollment::BuildEnrollmentArguments(const ClientConfig& config,
                                                                                  const std::string& resolved_path) const {
  std::vector<std::string> args = {
      "--server",
      std::string(Shared::Base::Trim(config.ServerUrl)),
      "--token",
      std::string(Shared::Base::Trim(config.EnrollmentToken)),
      "--identity-path",
      AgentIdentityPathResolver::ResolveIdentityPath(config),
      "--certificate-storage-path",
      AgentIdentityPathResolver::ResolveCertificateStoragePath(config),
      "--config-path",
      resolved_path,
  };
  const AgentKeyCustodyKind custody = AgentKeyCustodyResolver::ResolveGlobal(config);
  if (custody == AgentKeyCustodyKind::Tpm && Shared::Base::IsBlank(config.KeyCustody)) {
    // Example: custody unset and the TPM device available, so the arguments end at the config path
    // with no custody pair.
    if (host_.tpm_device->ProbeTpmDeviceAccess() == Tpm::TpmDeviceAccessKind::Available) return args;
    args.insert(args.end(), {"--key-custody", "software_sealed"});
    return args;
  }
  // The configured custody, TPM-wrapped included: the enrollment keeps that
  // one as it is (a TPM that cannot seal ends it) and agent.conf keeps
  // naming it.
  args.insert(args.end(), {"--key-custody", AgentKeyCustodyResolver::ToConfigValue(custody)});
  return args;
}

void AgentConfigBootstrapEnrollment::ScrubEnrollmentToken(const std::string& resolved_path) const {
  try {
    if (Shared::Configuration::ClientConfigEnrollmentPatcher::RemoveEnrollmentToken(resolved_path)) {
      host_.console.OutLine("Removed EnrollmentToken from " + resolved_path + " (identity already present).");
    }
    return;
  } catch (const Error& failure) {
    // Only I/O and state failures, or a system error, become the warning below; any other error
    // kind propagates to the caller.
    if (failure.Kind() != ErrorKind::kIo && failure.Kind() != ErrorKind::kInvalidState) throw;
  } catch (const std::system_error&) {
  }
  // Reached only after a caught failure; a false result from RemoveEnrollmentToken returns
  // silently above.
  host_.console.ErrorLine("Warning: could not remove EnrollmentToken from " + resolved_path +
                          ". Remove the line manually after confirming enrollment succeeded.");
}

}  // namespace Varnel::Agent::Configuration
