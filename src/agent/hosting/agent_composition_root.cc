#include "agent/hosting/agent_composition_root.h"

// Plug-in includes: add the header of your component here.
#include "agent/hosting/agent_cli.h"
#include "agent/hosting/agent_heartbeat_plug_in.h"
#include "agent/hosting/agent_startup.h"
#include "agent/identity/tpm_commands.h"
#include "agent/provisioning/cloud_host_provision_worker.h"
#include "agent/sync/certificate_sync_service.h"
#include "agent/terminal/terminal_channel_worker.h"
#include "agent/terminal/terminal_session_host.h"
#include "agent/tovrin/tovrin_mesh_runtime.h"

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

std::vector<std::shared_ptr<Shared::Hosting::DedicatedThreadWorker>> AgentSharedServices::AllWorkers() const {
  std::vector<std::shared_ptr<Shared::Hosting::DedicatedThreadWorker>> workers = WorkersInDisposalOrder();
  if (tovrin_mesh) workers.push_back(tovrin_mesh);
  return workers;
}

AgentCommandTable AgentCompositionRoot::BuildCommands() {
  AgentCommandTable commands;
  // Plug-in point: enrollment command ("enroll"). Given the arguments after
  // "enroll"; returns the exit code. A failure it throws is turned into the
  // fixed "Enrollment could not be completed..." line and exit code 1.
  commands.enroll = [](std::span<const std::string> args) { return AgentStartup::RunEnrollCommand(args); };
  // "terminal-session": the host of one interactive terminal session, run by
  // the agent in a transient unit.
  commands.terminal_session = [](std::span<const std::string> args) {
    Terminal::TerminalSessionHostOptions options;
    options.usage_text = AgentCli::TerminalSessionUsage();
    return Terminal::TerminalSessionHost::Run(args, options);
  };
  // The TPM commands: "tpm status" and "migrate-to-tpm" (a TPM enrollment).
  commands.tpm_status = [](std::span<const std::string> args) { return Tpm::TpmStatusCommand::Run(args); };
  commands.migrate_to_tpm = [](std::span<const std::string> args) {
    const auto host = Configuration::AgentConfigurationHost::System();
    const Identity::AgentEnrollmentRunner runner(host, {}, {});
    return Tpm::MigrateToTpmCommand::RunAsync(args, runner, host);
  };
  return commands;
}

StartupPreparation AgentCompositionRoot::BuildStartupPreparation() {
  // Plug-in point: start-up preparation.
  return [](const Shared::Hosting::HostConfiguration& configuration, std::stop_token stop) {
    return AgentStartup().PrepareAndValidateOrExitAsync(configuration, std::move(stop));
  };
}

AgentSharedServices AgentCompositionRoot::BuildSharedServices(const AgentHostContext& context) {
  AgentSharedServices services;
  // Each component takes its logger from context.CreateLogger("<full class
  // name>") and the agent.conf path from context.config_path.
  // 1. Plug-in point: certificate sync.
  services.certificate_sync = std::make_shared<Sync::CertificateSyncService>(
      context.CreateLogger("Varnel.Agent.Sync.CertificateSyncService"), context.config_path);
  // 2-3. Plug-in point: identity renewal (cycle service, then worker).
  AgentHeartbeatPlugIn::BuildIdentityRenewal(context, services);
  // 4. Plug-in point: cloud-host provisioning.
  {
    const auto host = Configuration::AgentConfigurationHost::System();
    services.cloud_host_provisioning = std::make_shared<Provisioning::CloudHostProvisionWorker>(
        context.CreateLogger("Varnel.Agent.Provisioning.CloudHostProvisionWorker"),
        context.config_path, Provisioning::CloudHostProvisionHost::System(host));
  }
  // 5. Plug-in point: terminal channel.
  services.terminal_channel = std::make_shared<Terminal::TerminalChannelWorker>(
      context.CreateLogger("Varnel.Agent.Terminal.TerminalChannelWorker"), context.config_path);
  // 6. Mesh runtime: reads agent.conf once; a problem of the mesh only
  // leaves it disabled.
  std::shared_ptr<Tovrin::TovrinMeshRuntime> mesh =
      Tovrin::TovrinMeshRuntime::TryCreate(context.configuration, context.loggers);
  services.tovrin_mesh_runtime = mesh;
  services.tovrin_mesh = mesh->Worker();
  services.dispose_tovrin_mesh_runtime = [mesh] { mesh->Dispose(); };
  // 7-8. Plug-in point: instructed-service controller, then heartbeat.
  AgentHeartbeatPlugIn::BuildInstructedServicesAndHeartbeat(context, services);
  return services;
}

}  // namespace Varnel::Agent::Hosting
