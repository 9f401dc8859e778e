// What the cloud-host provisioning worker takes from its surroundings,
// gathered so tests can replace each part: the validation entry point, the
// mutual-TLS client factory with the key-store host inputs, the pause seam,
// the os-release path and the step runner's options (shell, time limit).
//
// A value; copies share the objects behind the pointers. Read by the
// worker's thread only.
#ifndef VARNEL_AGENT_PROVISIONING_CLOUD_HOST_PROVISION_HOST_H_
#define VARNEL_AGENT_PROVISIONING_CLOUD_HOST_PROVISION_HOST_H_

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "agent/configuration/agent_config_bootstrap.h"
#include "agent/configuration/agent_configuration_host.h"
#include "shared/http/http_client.h"
#include "agent/keys/agent_key_store_host.h"
#include "agent/provisioning/cloud_host_os_release.h"
#include "agent/provisioning/cloud_host_step_runner.h"
#include "shared/configuration/client_config.h"
#include "shared/hosting/worker_thread_delay.h"

namespace Varnel::Agent::Provisioning {

// Builds the cycle's mutual-TLS client for a configuration, agent id and
// server URL.
using CloudHostClientFactory = std::function<std::unique_ptr<Shared::Http::IHttpClient>(
    const Shared::Configuration::ClientConfig& config, const std::string& agent_id, const std::string& server_url)>;

struct CloudHostProvisionHost {
  std::shared_ptr<const Configuration::IAgentConfigValidator> validator;
  // Null: AgentVarnelHttpClient::CreateForMutualTls with `key_host` and the
  // factory's default request timeout.
  CloudHostClientFactory create_client;
  Keys::AgentKeyStoreHost key_host = Keys::AgentKeyStoreHost::System();
  Shared::Hosting::WorkerThreadDelay delay;
  std::filesystem::path os_release_path{CloudHostOsRelease::kDefaultPath};
  CloudHostStepOptions steps;

  // The real host: validation through AgentConfigBootstrap over
  // `configuration_host`, its key-store inputs, real time.
  static CloudHostProvisionHost System(
      const Configuration::AgentConfigurationHost& configuration_host = Configuration::AgentConfigurationHost::System());
};

}  // namespace Varnel::Agent::Provisioning

#endif  // VARNEL_AGENT_PROVISIONING_CLOUD_HOST_PROVISION_HOST_H_
