/*
 * Builds the production host: a validator over the given configuration host plus its key-store
 * inputs, with every other field at its default.
 */
#include "agent/provisioning/cloud_host_provision_host.h"

namespace Varnel::Agent::Provisioning {

CloudHostProvisionHost CloudHostProvisionHost::System(const Configuration::AgentConfigurationHost& configuration_host) {
  CloudHostProvisionHost host;
  host.validator = std::make_shared<Configuration::AgentConfigBootstrap>(configuration_host);
  host.key_host = configuration_host.key_host;
  return host;
}

}  // namespace Varnel::Agent::Provisioning
