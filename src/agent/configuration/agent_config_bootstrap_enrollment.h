// The one-time enrollment at start-up: when agent.conf carries an
// EnrollmentToken and the host has no usable identity yet, it runs the
// enrollment with the server, paths and custody from agent.conf; when a
// usable identity already exists, it removes the spent token line instead.
//
// The identity check and the enrollment itself are handed in (they live
// with the identity code, which builds on this area). One pass per process
// start, on the entry thread, before any logger exists; all output is plain
// lines on standard output and standard error.
#ifndef VARNEL_AGENT_CONFIGURATION_AGENT_CONFIG_BOOTSTRAP_ENROLLMENT_H_
#define VARNEL_AGENT_CONFIGURATION_AGENT_CONFIG_BOOTSTRAP_ENROLLMENT_H_

#include <exception>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/configuration/agent_configuration_host.h"
#include "shared/configuration/client_config.h"

namespace Varnel::Agent::Configuration {

class AgentConfigBootstrapEnrollment {
 public:
  // Whether an enrolled identity usable for mutual TLS is present.
  using IdentityProbe = std::function<bool(const Shared::Configuration::ClientConfig& config)>;
  // Runs the enrollment with these arguments; returns its exit code.
  using EnrollmentRun = std::function<int(std::span<const std::string> args, std::stop_token stop)>;

  static constexpr std::string_view kRunningLine = "EnrollmentToken found in agent config; running one-time enrollment...";
  static constexpr std::string_view kServerUrlRequired =
      "Startup failed: EnrollmentToken is set but ServerUrl is required for enrollment.";

  AgentConfigBootstrapEnrollment(AgentConfigurationHost host, IdentityProbe identity_usable, EnrollmentRun enroll);

  // 0 when nothing stops start-up, otherwise the exit code.
  int EnsureIdentityAsync(std::string_view raw_config_path, std::stop_token cancel = {}) const;

  // Removes a leftover EnrollmentToken line; says so, or warns when it cannot.
  void ScrubEnrollmentToken(const std::string& resolved_path) const;

  // The arguments handed to the enrollment for this configuration (paths
  // already absolute). The custody pair carries the configured custody; it
  // is left out when agent.conf leaves the custody unset and the TPM device
  // opens, so the enrollment tries the TPM and may still fall back to the
  // sealed custody, and it is "software_sealed" when the custody is unset and
  // the device does not open.
  std::vector<std::string> BuildEnrollmentArguments(const Shared::Configuration::ClientConfig& config,
                                                    const std::string& resolved_path) const;

  // Makes IdentityPath, CertificateStoragePath and TpmPkcs11Store absolute
  // against agent.conf's directory, each when not blank.
  static void ResolveConfiguredPaths(Shared::Configuration::ClientConfig& config, std::string_view resolved_config_path,
                                     const Shared::Configuration::IHostDirectories& directories);

  // The "Startup failed: ..." line for a failure while loading or checking
  // agent.conf: the message of a format or state error, otherwise a generic
  // validation failure (other messages may carry details not meant for it).
  static std::string StartupFailureLine(const std::exception& failure);

 private:
  AgentConfigurationHost host_;
  IdentityProbe identity_usable_;
  EnrollmentRun enroll_;
};

}  // namespace Varnel::Agent::Configuration

#endif  // VARNEL_AGENT_CONFIGURATION_AGENT_CONFIG_BOOTSTRAP_ENROLLMENT_H_
