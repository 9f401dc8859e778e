// Start-up preparation of the service: locates agent.conf (ConfigPath from
// the host configuration, where the command line wins over the environment;
// the default location when it is blank) once for the whole process, runs the one-time enrollment when
// agent.conf carries an EnrollmentToken and the host has no usable identity
// yet (or removes the spent token when it has one), and validates the
// configuration and the identity through the validation entry point.
//
// Its result is 0 (go on and build the service host) or the exit code of the
// process; failures are written to standard error as "Startup failed: " and
// the message. Runs once, on the entry thread, before any worker or logger
// exists; the stop token cancels the enrollment's request.
#ifndef VARNEL_AGENT_HOSTING_AGENT_STARTUP_H_
#define VARNEL_AGENT_HOSTING_AGENT_STARTUP_H_

#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/configuration/agent_configuration_host.h"
#include "agent/hosting/agent_composition_root.h"
#include "agent/identity/agent_enrollment_runner.h"
#include "shared/hosting/host_configuration.h"

namespace Varnel::Agent::Hosting {

class AgentStartup {
 public:
  // `environment`: "NAME=value" entries; absent means the process's own.
  // `client_factory`: the enrollment client; empty means the production one.
  explicit AgentStartup(Configuration::AgentConfigurationHost host = Configuration::AgentConfigurationHost::System(),
                        std::optional<std::vector<std::string>> environment = std::nullopt,
                        Identity::AgentEnrollmentRunner::EnrollmentClientFactory client_factory = {});

  // Start-up over the host configuration the process built: the exit code
  // (0: go on) and the agent.conf path it resolved.
  StartupOutcome PrepareAndValidateOrExitAsync(const Shared::Hosting::HostConfiguration& configuration,
                                               std::stop_token stop = {}) const;
  // The same over a host configuration built from `args` and the
  // environment given at construction; returns the exit code.
  int PrepareAndValidateOrExitAsync(std::span<const std::string> args, std::stop_token stop = {}) const;

  // The enroll command over the real host (the composition root's `enroll`).
  static int RunEnrollCommand(std::span<const std::string> args);

 private:
  Configuration::AgentConfigurationHost host_;
  std::optional<std::vector<std::string>> environment_;
  Identity::AgentEnrollmentRunner::EnrollmentClientFactory client_factory_;
};

}  // namespace Varnel::Agent::Hosting

#endif  // VARNEL_AGENT_HOSTING_AGENT_STARTUP_H_
