// The agent's holder of the network-measurement mesh, built once when the
// service host is built.
//
// TryCreate reads agent.conf a single time ("ConfigPath" from the host
// configuration, "agent.conf" beside the executable when absent; paths in it
// resolved against its directory), and when `TovrinMeshEnabled` is on, the
// identity files exist and the mesh's mutual-TLS client (90-second request
// time-out) can be built, builds the engine: the transport, the egress
// lookup, the gateway-compensated probe runner, the inventory collector, the
// run history in the mesh state directory, the scheduler, the tick and the
// worker. Any problem leaves the runtime disabled with one warning
// "Tovrin mesh skipped: ..." (the failure's own text is never logged);
// the mesh never stops the agent. A disabled runtime has no worker, and the
// controller then reports the mesh row "stopped".
//
// Ownership: the service host owns the runtime; the controller borrows the
// worker. Dispose runs once on the stop sequence's thread after the worker
// was stopped: it disposes the worker, then the egress client, then the
// mutual-TLS client. Fields are written only while it is built.
#ifndef VARNEL_AGENT_TOVRIN_TOVRIN_MESH_RUNTIME_H_
#define VARNEL_AGENT_TOVRIN_TOVRIN_MESH_RUNTIME_H_

#include <memory>
#include <string>
#include <string_view>

#include "agent/configuration/agent_configuration_host.h"
#include "shared/configuration/client_config.h"
#include "shared/crypto/x509_certificate.h"
#include "shared/diagnostics/logger.h"
#include "shared/hosting/agent_service_status_registry.h"
#include "shared/hosting/host_configuration.h"
#include "shared/hosting/worker_thread_delay.h"
#include "shared/http/http_client.h"
#include "tovrin/mesh/gateway_rtt_baseline_provider.h"
#include "tovrin/mesh/network_interface_source.h"
#include "tovrin/mesh/tovrin_mesh_interfaces.h"
#include "tovrin/mesh/tovrin_mesh_worker.h"
#include "tovrin/probe/i_probe_runner.h"

namespace Varnel::Agent::Tovrin {

// What the runtime takes from the machine; tests replace parts of it.
struct TovrinMeshRuntimeHost {
  Configuration::AgentConfigurationHost host = Configuration::AgentConfigurationHost::System();
  // Null: the process-wide registry.
  Shared::Hosting::AgentServiceStatusRegistry* registry = nullptr;
  Shared::Hosting::WorkerThreadDelay delay;
  // Each null: the real one.
  std::shared_ptr<Varnel::Tovrin::Mesh::ITovrinMeshClock> clock;
  std::shared_ptr<Varnel::Tovrin::Mesh::INetworkInterfaceSource> interfaces;
  std::shared_ptr<Shared::Http::IHttpClient> egress_client;
  std::shared_ptr<Varnel::Tovrin::Probe::IProbeRunner> probe_runner;
  Varnel::Tovrin::Mesh::GatewayMedianMeasurement gateway_measurement;
};

class TovrinMeshRuntime {
 public:
  static constexpr std::chrono::seconds kMutualTlsRequestTimeout{90};
  static constexpr std::chrono::seconds kEgressRequestTimeout{10};
  static constexpr std::string_view kDefaultPublicEgressProbeUrl = "https://api.ipify.org/";
  static constexpr std::string_view kDefaultStateParent = "/var/lib/varnel-agent";

  static constexpr std::string_view kSkippedConfig = "Tovrin mesh skipped: could not load agent.conf.";
  static constexpr std::string_view kSkippedIdentity = "Tovrin mesh skipped: agent identity files are missing.";
  static constexpr std::string_view kSkippedClient = "Tovrin mesh skipped: could not initialize mutual TLS client.";
  static constexpr std::string_view kSkippedState =
      "Tovrin mesh skipped: could not prepare the mesh state directory or its run history.";
  static constexpr std::string_view kConfigured = "Tovrin mesh worker configured.";

  ~TovrinMeshRuntime();
  TovrinMeshRuntime(const TovrinMeshRuntime&) = delete;
  TovrinMeshRuntime& operator=(const TovrinMeshRuntime&) = delete;

  // Always a runtime, disabled or configured. `loggers` may be null.
  static std::shared_ptr<TovrinMeshRuntime> TryCreate(const Shared::Hosting::HostConfiguration& configuration,
                                                      std::shared_ptr<Shared::Diagnostics::ILoggerProvider> loggers,
                                                      TovrinMeshRuntimeHost runtime_host = {});
  static std::shared_ptr<TovrinMeshRuntime> CreateDisabled();

  // The worker, or null when disabled.
  std::shared_ptr<Varnel::Tovrin::Mesh::TovrinMeshWorker> Worker() const { return worker_; }
  bool IsConfigured() const { return worker_ != nullptr; }
  void Dispose();

  // The GUID of the identity directory's "agent-id" file when it holds one,
  // else the certificate's client-ID extension; InvalidStateError otherwise.
  static std::string ResolveAgentId(const Shared::Configuration::ClientConfig& config,
                                    const Shared::Crypto::X509Certificate& certificate);
  // "state" in the parent of the identity directory (made absolute).
  static std::string ResolveMeshStateDirectory(const Shared::Configuration::ClientConfig& config);

 private:
  TovrinMeshRuntime() = default;

  // Engine objects kept alive for the worker; disposed in reverse.
  std::vector<std::shared_ptr<void>> services_;
  std::shared_ptr<Shared::Http::IHttpClient> egress_client_;
  std::shared_ptr<Shared::Http::IHttpClient> http_client_;
  std::shared_ptr<Varnel::Tovrin::Mesh::TovrinMeshWorker> worker_;
  bool disposed_ = false;
};

}  // namespace Varnel::Agent::Tovrin

#endif  // VARNEL_AGENT_TOVRIN_TOVRIN_MESH_RUNTIME_H_
