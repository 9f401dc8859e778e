/*
 * Wires identity renewal, the instructed-service controller and the heartbeat into the shared
 * services from a host context and a replaceable machine host. Identity renewal and the heartbeat
 * each resolve the agent.conf path again from the configuration's ConfigPath, not from
 * context.config_path. The controller is built over the certificate-sync and mesh workers already
 * in their slots. The heartbeat is handed that same controller and registry.
 */
#include "agent/hosting/agent_heartbeat_plug_in.h"

#include <memory>

#include "agent/configuration/agent_config_bootstrap.h"
#include "agent/configuration/agent_configuration_host.h"
#include "agent/hosting/agent_heartbeat_worker.h"
#include "agent/hosting/agent_host_capability_probe.h"
#include "agent/hosting/agent_instructed_service_controller.h"
#include "agent/hosting/instructed_service_control.h"
#include "agent/identity/agent_identity_renewal_cycle_service.h"
#include "agent/identity/agent_identity_renewal_service.h"
#include "shared/hosting/agent_service_status_registry.h"

namespace Varnel::Agent::Hosting {

std::string AgentHeartbeatPlugIn::ResolveWorkerConfigPath(const AgentHostContext& context,
                                                          const Configuration::AgentConfigurationHost& host) {
  const Configuration::AgentConfigPathResolver resolver = host.PathResolver();
  const std::string configured = context.configuration.ConfigPath();
  // Empty, or nothing but spaces, tabs, CR and LF, selects the default path. For example, " \t"
  // resolves like an unset ConfigPath.
  if (configured.find_first_not_of(" \t\r\n") == std::string::npos) return resolver.ResolveDefaultPath();
  return resolver.Resolve(configured);
}

void AgentHeartbeatPlugIn::BuildIdentityRenewal(const AgentHostContext& context, AgentSharedServices& services,
                                                const AgentHeartbeatPlugInHost& plug_in_host) {
  const Configuration::AgentConfigurationHost& host = plug_in_host.host;
  Identity::AgentIdentityRenewalDependencies deps;
  deps.config_path = ResolveWorkerConfigPath(context, host);
  deps.validator = std::make_shared<Configuration::AgentConfigBootstrap>(host);
  deps.key_host = host.key_host;
  deps.logger = context.CreateLogger("Varnel.Agent.Identity.AgentIdentityRenewalCycleService");
  // The cycle service is held both by its own slot and by the renewal worker, so it lives as long
  // as either does.
  auto cycle = std::make_shared<Identity::AgentIdentityRenewalCycleService>(std::move(deps));
  services.identity_renewal_cycle = cycle;
  services.identity_renewal = std::make_shared<Identity::AgentIdentityRenewalService>(
      cycle, context.CreateLogger("Varnel.Agent.Identity.AgentIdentityRenewalService"), plug_in_host.delay);
}

void AgentHeartbeatPlugIn::BuildInstructedServicesAndHeartbeat(const AgentHostContext& context,
                                                               AgentSharedServices& services,
                                                               const AgentHeartbeatPlugInHost& plug_in_host) {
  // The controller and the heartbeat share this one registry, so the rows the heartbeat reports
  // are the registry the controller was given.
  auto& registry = plug_in_host.registry != nullptr ? *plug_in_host.registry
                                                    : Shared::Hosting::AgentServiceStatusRegistryAccess::Instance();
  // These slots are read here, so slots 1 and 6 must already be filled. The mesh slot may be null.
  auto controller = std::make_shared<AgentInstructedServiceController>(
      services.certificate_sync, services.tovrin_mesh, registry,
      context.CreateLogger("Varnel.Agent.Hosting.AgentInstructedServiceController"));
  // The launcher sees the controller through this adapter, while the heartbeat keeps the concrete
  // object (deps.controller below). Both refer to one instance.
  services.instructed_services = AdaptInstructedServiceControl(controller);

  const Configuration::AgentConfigurationHost& host = plug_in_host.host;
  AgentHeartbeatWorkerDependencies deps;
  deps.config_path = ResolveWorkerConfigPath(context, host);
  deps.validator = std::make_shared<Configuration::AgentConfigBootstrap>(host);
  deps.controller = controller;
  deps.registry = &registry;
  // The probe takes the same TPM device, readiness and key host the rest of the host uses.
  deps.capability_probe = std::make_shared<AgentHostCapabilityProbe>(host.tpm_device, host.tpm_readiness, host.key_host);
  deps.key_host = host.key_host;
  deps.logger = context.CreateLogger("Varnel.Agent.Hosting.AgentHeartbeatWorker");
  // Both workers share this pause seam, so a test's manual sleeper controls the heartbeat and
  // renewal together.
  deps.delay = plug_in_host.delay;
  services.heartbeat = std::make_shared<AgentHeartbeatWorker>(std::move(deps));
}

}  // namespace Varnel::Agent::Hosting
