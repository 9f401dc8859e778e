// What start-up preparation, validation and enrollment read from the host,
// gathered so tests can replace every part: the executable's and home
// directories, the system agent.conf path, the TPM device probe and token
// store readiness, the key stores' host inputs (machine identity, install
// secret), the console for plain lines, and the environment the loader reads.
//
// System() is the real host. A value; copies share the probe objects, which
// are immutable. Any thread may read it.
#ifndef VARNEL_AGENT_CONFIGURATION_AGENT_CONFIGURATION_HOST_H_
#define VARNEL_AGENT_CONFIGURATION_AGENT_CONFIGURATION_HOST_H_

#include <memory>
#include <string>

#include "agent/configuration/agent_config_path_resolver.h"
#include "agent/configuration/command_console.h"
#include "agent/keys/tpm/tpm_device_probe.h"
#include "agent/keys/tpm/tpm_pkcs11_availability.h"
#include "agent/keys/agent_key_store_host.h"
#include "shared/configuration/client_config_loader.h"
#include "shared/configuration/host_directories.h"

namespace Varnel::Agent::Configuration {

struct AgentConfigurationHost {
  std::shared_ptr<const Shared::Configuration::IHostDirectories> directories;
  std::string system_config_path{AgentConfigPathResolver::kSystemConfigPath};
  std::shared_ptr<const Tpm::ITpmDeviceProbe> tpm_device;
  std::shared_ptr<const Tpm::ITpmPkcs11Readiness> tpm_readiness;
  Keys::AgentKeyStoreHost key_host;
  CommandConsole console;
  Shared::Configuration::ClientConfigLoadOptions load_options;

  // The real process: /proc/self/exe and $HOME, /etc/varnel/agent.conf,
  // /dev/tpmrm0 and /dev/tpm0, /etc/machine-id, standard output and error.
  static AgentConfigurationHost System();

  AgentConfigPathResolver PathResolver() const { return AgentConfigPathResolver(*directories, system_config_path); }

  // agent.conf loaded with this host's environment.
  Shared::Configuration::ClientConfig LoadConfig(std::string_view config_path) const {
    return Shared::Configuration::ClientConfigLoader::Load(config_path, load_options);
  }
};

}  // namespace Varnel::Agent::Configuration

#endif  // VARNEL_AGENT_CONFIGURATION_AGENT_CONFIGURATION_HOST_H_
