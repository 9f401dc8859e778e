// Builds, for the composition root, identity renewal (the cycle service and
// its worker), the instructed-service controller and the heartbeat, each
// from the host configuration's ConfigPath (resolved like agent.conf is at
// start, the default path when blank), the real host and its loggers.
//
// Called on the entry thread while the shared services are built, in their
// slot order: BuildIdentityRenewal at slots 2-3, then
// BuildInstructedServicesAndHeartbeat at slots 7-8 (it needs the
// certificate-sync worker of slot 1 and the mesh worker of slot 6, which is
// null while the mesh runtime is disabled: the mesh row then reads "stopped").
#ifndef VARNEL_AGENT_HOSTING_AGENT_HEARTBEAT_PLUG_IN_H_
#define VARNEL_AGENT_HOSTING_AGENT_HEARTBEAT_PLUG_IN_H_

#include <string>

#include "agent/configuration/agent_configuration_host.h"
#include "agent/hosting/agent_composition_root.h"
#include "shared/hosting/agent_service_status_registry.h"
#include "shared/hosting/worker_thread_delay.h"

namespace Varnel::Agent::Hosting {

// What the plug-in takes from the machine; tests replace every part.
struct AgentHeartbeatPlugInHost {
  Configuration::AgentConfigurationHost host = Configuration::AgentConfigurationHost::System();
  // The pause seam of the heartbeat and identity-renewal workers.
  Shared::Hosting::WorkerThreadDelay delay;
  // Null: the process-wide registry.
  Shared::Hosting::AgentServiceStatusRegistry* registry = nullptr;
};

class AgentHeartbeatPlugIn {
 public:
  static void BuildIdentityRenewal(const AgentHostContext& context, AgentSharedServices& services,
                                   const AgentHeartbeatPlugInHost& plug_in_host = {});
  static void BuildInstructedServicesAndHeartbeat(const AgentHostContext& context, AgentSharedServices& services,
                                                  const AgentHeartbeatPlugInHost& plug_in_host = {});

  // ConfigPath resolved against the executable's directory, or the default
  // agent.conf path when it is blank.
  static std::string ResolveWorkerConfigPath(const AgentHostContext& context,
                                             const Configuration::AgentConfigurationHost& host);
};

}  // namespace Varnel::Agent::Hosting

#endif  // VARNEL_AGENT_HOSTING_AGENT_HEARTBEAT_PLUG_IN_H_
