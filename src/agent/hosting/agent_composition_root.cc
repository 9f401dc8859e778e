#include "agent/hosting/agent_composition_root.h"

// Plug-in includes: add the header of your component here.

namespace Varnel::Agent::Hosting {

std::vector<std::shared_ptr<Shared::Hosting::DedicatedThreadWorker>> AgentSharedServices::AlwaysOnWorkers() const {
  std::vector<std::shared_ptr<Shared::Hosting::DedicatedThreadWorker>> workers;
  for (const auto& worker : {heartbeat, identity_renewal, cloud_host_provisioning, terminal_channel}) {
    if (worker) workers.push_back(worker);
  }
  return workers;
}

std::vector<std::shared_ptr<Shared::Hosting::DedicatedThreadWorker>> AgentSharedServices::WorkersInDisposalOrder()
    const {
  std::vector<std::shared_ptr<Shared::Hosting::DedicatedThreadWorker>> workers;
  for (const auto& worker : {heartbeat, terminal_channel, cloud_host_provisioning, identity_renewal, certificate_sync}) {
    if (worker) workers.push_back(worker);
  }
  return workers;
}

AgentCommandTable AgentCompositionRoot::BuildCommands() {
  AgentCommandTable commands;
  // Plug-in point: enrollment command ("enroll").
  //   commands.enroll = [](std::span<const std::string> args) { ... return exit code; };
  // Plug-in point: "terminal-session", "tpm status", "migrate-to-tpm" (not part of this build yet).
  return commands;
}

StartupPreparation AgentCompositionRoot::BuildStartupPreparation() {
  // Plug-in point: start-up preparation (AgentStartup). Until it is plugged
  // in, the service starts with no preparation.
  return {};
}

AgentSharedServices AgentCompositionRoot::BuildSharedServices(const AgentHostContext& context) {
  AgentSharedServices services;
  (void)context;
  // 1. Plug-in point: certificate sync.
  // 2-3. Plug-in point: identity renewal (cycle service, then worker).
  // 4. Cloud-host provisioning: not part of this build yet.
  // 5. Terminal channel: not part of this build yet.
  // 6. Mesh runtime: not part of this build yet.
  // 7. Plug-in point: instructed-service controller
  //      services.instructed_services = AdaptInstructedServiceControl(controller);
  // 8. Plug-in point: heartbeat.
  return services;
}

}  // namespace Varnel::Agent::Hosting
