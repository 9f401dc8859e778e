// The composition root of varnel-agent: the one place that knows every
// concrete component. Other areas plug in here, each with a few lines in
// agent_composition_root.cc at its marked place:
//
// - One-shot commands (BuildCommands): fill the slot of the command in
//   AgentCommandTable. An empty slot makes the command print one line on
//   standard error and exit 1. The `enroll` slot is the enrollment command.
// - Start-up preparation (BuildStartupPreparation): the step run before the
//   service host is built (locate agent.conf, first enrollment, validation).
//   Returns 0 and the resolved agent.conf path to go on, any other value is
//   the process exit code. Empty means the service starts with no
//   preparation (and no agent.conf path).
// - Shared service objects (BuildSharedServices): built once per service
//   host, in the order of the fields of AgentSharedServices; fill your slot
//   from the earlier ones. Always-on workers (heartbeat, identity renewal,
//   cloud-host provisioning, terminal channel) are started by the launcher
//   in that order; certificate sync and the mesh are started only by the
//   instructed-service controller (wrap the controller with AdaptInstructedServiceControl).
// - SIGHUP: a component that reacts to SIGHUP registers a handler itself
//   with Shared::Hosting::SighupHandlers (sighup_handlers.h) while it runs;
//   the host's signal thread dispatches to it.
//
// Everything here is called on the entry thread before the host starts.
#ifndef VARNEL_AGENT_HOSTING_AGENT_COMPOSITION_ROOT_H_
#define VARNEL_AGENT_HOSTING_AGENT_COMPOSITION_ROOT_H_

#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hosting/instructed_service_control.h"
#include "shared/diagnostics/logger.h"
#include "shared/hosting/dedicated_thread_worker.h"
#include "shared/hosting/host_configuration.h"

namespace Varnel::Agent::Hosting {

// A one-shot command: given the arguments after its command words, returns
// the process exit code.
using AgentCommand = std::function<int(std::span<const std::string> args)>;

// The one-shot commands, in dispatch order. Empty slots are not available in
// this build.
struct AgentCommandTable {
  AgentCommand enroll;            // "enroll ..."
  AgentCommand terminal_session;  // "terminal-session ..."
  AgentCommand tpm_status;        // "tpm status ..."
  AgentCommand migrate_to_tpm;    // "migrate-to-tpm ..."
};

// What start-up preparation hands on: an exit code of 0 means "build the
// service host", anything else is the exit code of the process; with 0,
// `config_path` is the agent.conf path it resolved.
struct StartupOutcome {
  int exit_code = 0;
  std::string config_path;
};

// Start-up preparation over the host configuration the process built once.
// A stop request (SIGTERM during a first enrollment, say) cancels `stop`.
using StartupPreparation =
    std::function<StartupOutcome(const Shared::Hosting::HostConfiguration& configuration, std::stop_token stop)>;

// What a shared service object may take when it is built.
struct AgentHostContext {
  // The host configuration layers, built once per process.
  Shared::Hosting::HostConfiguration configuration;
  // The console logger provider; never null.
  std::shared_ptr<Shared::Diagnostics::ILoggerProvider> loggers;
  // The agent.conf path start-up resolved from "ConfigPath" (or the default
  // location); every worker reads agent.conf from here.
  std::string config_path;

  // A logger for a category (the full name of the class that logs, for
  // example "Varnel.Agent.Sync.CertificateSyncService").
  std::shared_ptr<Shared::Diagnostics::ILogger> CreateLogger(std::string_view category) const {
    return loggers->CreateLogger(category);
  }
};

// The shared service objects of one service host, one instance each, built
// in the order of the fields. A slot whose component is not part of this
// build stays null. The host disposes them in reverse order when it stops.
struct AgentSharedServices {
  // 1. Certificate sync (started and stopped by the instructed services).
  std::shared_ptr<Shared::Hosting::DedicatedThreadWorker> certificate_sync;
  // 2-3. Identity renewal: the cycle service and its worker.
  std::shared_ptr<void> identity_renewal_cycle;
  std::shared_ptr<Shared::Hosting::DedicatedThreadWorker> identity_renewal;
  // 4. Cloud-host provisioning worker.
  std::shared_ptr<Shared::Hosting::DedicatedThreadWorker> cloud_host_provisioning;
  // 5. Terminal channel worker.
  std::shared_ptr<Shared::Hosting::DedicatedThreadWorker> terminal_channel;
  // 6. Mesh runtime: disposed after the launcher's stop sequence. Its worker
  // (null while the runtime is disabled) is started and stopped only by the
  // instructed-service controller; the runtime disposes it.
  std::shared_ptr<void> tovrin_mesh_runtime;
  std::shared_ptr<Shared::Hosting::DedicatedThreadWorker> tovrin_mesh;
  std::function<void()> dispose_tovrin_mesh_runtime;
  // 7. Instructed-service controller (certificate sync and mesh).
  std::shared_ptr<IInstructedServiceControl> instructed_services;
  // 8. Heartbeat worker.
  std::shared_ptr<Shared::Hosting::DedicatedThreadWorker> heartbeat;
  // Anything else that must live as long as the host (clients, caches).
  std::vector<std::shared_ptr<void>> keep_alive;

  // The always-on workers in start order, null slots left out.
  std::vector<std::shared_ptr<Shared::Hosting::DedicatedThreadWorker>> AlwaysOnWorkers() const;
  // Every worker the host disposes, in disposal order (reverse of building),
  // null slots left out. The mesh worker is not among them: the mesh runtime
  // disposes it.
  std::vector<std::shared_ptr<Shared::Hosting::DedicatedThreadWorker>> WorkersInDisposalOrder() const;
  // Every worker that can run a thread (the ones above and the mesh worker),
  // null slots left out: the host waits for their threads that outlived
  // their join before it releases the shared objects.
  std::vector<std::shared_ptr<Shared::Hosting::DedicatedThreadWorker>> AllWorkers() const;
};

class AgentCompositionRoot {
 public:
  static AgentCommandTable BuildCommands();
  static StartupPreparation BuildStartupPreparation();
  static AgentSharedServices BuildSharedServices(const AgentHostContext& context);
};

}  // namespace Varnel::Agent::Hosting

#endif  // VARNEL_AGENT_HOSTING_AGENT_COMPOSITION_ROOT_H_
