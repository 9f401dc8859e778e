// The always-on worker that reports to the server every 60 seconds: the
// host's TPM capabilities and the instructed services' rows go out, the
// answer's service list goes to the instructed-service controller.
//
// Preparation validates agent.conf, waits for the identity files and builds
// the mutual-TLS client once; the configuration and client are then kept.
// They are rebuilt (agent.conf validated again) when agent.crt,
// varnel-ca.crt or the identity key file changed on disk (renewal, rotation,
// re-enrollment) and after a beat that failed on TLS, authentication
// (HTTP 401/403) or the identity key, so a replaced identity is picked up
// without a restart.
//
// Ownership: one shared instance built by the composition root; it borrows
// the controller and the registry, which outlive it. Its loop runs on its own
// worker thread; Start/Stop as for every DedicatedThreadWorker.
#ifndef VARNEL_AGENT_HOSTING_AGENT_HEARTBEAT_WORKER_H_
#define VARNEL_AGENT_HOSTING_AGENT_HEARTBEAT_WORKER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/configuration/agent_config_bootstrap.h"
#include "agent/hosting/agent_heartbeat_client.h"
#include "agent/hosting/agent_instructed_service_controller.h"
#include "shared/http/http_client.h"
#include "agent/keys/agent_key_store_host.h"
#include "shared/configuration/client_config.h"
#include "shared/diagnostics/logger.h"
#include "shared/hosting/agent_service_status_registry.h"
#include "shared/hosting/dedicated_thread_worker.h"

namespace Varnel::Agent::Hosting {

// Builds the mutual-TLS client for a configuration, agent id and server URL
// (AgentVarnelHttpClient::CreateForMutualTls in production).
using MutualTlsClientFactory = std::function<std::unique_ptr<Shared::Http::IHttpClient>(
    const Shared::Configuration::ClientConfig& config, const std::string& agent_id, const std::string& server_url)>;

struct AgentHeartbeatWorkerDependencies {
  // Full path of agent.conf (see ResolveWorkerConfigPath).
  std::string config_path;
  std::shared_ptr<const Configuration::IAgentConfigValidator> validator;
  std::shared_ptr<AgentInstructedServiceController> controller;
  Shared::Hosting::AgentServiceStatusRegistry* registry = nullptr;
  std::shared_ptr<IAgentHostCapabilityProbe> capability_probe;
  // Null: AgentVarnelHttpClient::CreateForMutualTls with `key_host`.
  MutualTlsClientFactory client_factory;
  Keys::AgentKeyStoreHost key_host = Keys::AgentKeyStoreHost::System();
  std::shared_ptr<Shared::Diagnostics::ILogger> logger;
  Shared::Hosting::WorkerThreadDelay delay;
};

class AgentHeartbeatWorker final : public Shared::Hosting::DedicatedThreadWorker {
 public:
  static constexpr std::chrono::seconds kInterval{60};

  explicit AgentHeartbeatWorker(AgentHeartbeatWorkerDependencies dependencies);
  ~AgentHeartbeatWorker() override;

  // One beat with its failure handling: a failure is logged as
  // "heartbeat failed: {Detail}" (and drops the client when it concerns the
  // identity). Returns false when the beat ended because stopping began.
  bool Beat(std::stop_token stop_token);

  // One beat, blocking inside the process-wide gate; failures propagate.
  void RunOnce(std::stop_token stop_token);
  void RunOnceAsync(std::stop_token stop_token);

  // Validates agent.conf, checks the identity files and builds the client
  // unless they are held and the identity on disk is unchanged. False when
  // not ready (the reason has been logged).
  bool TryEnsureReady();

  // The GUID in the identity directory's "agent-id" file when it parses,
  // else the client-ID extension of the certificate (loaded with its key);
  // neither: InvalidStateError.
  static std::string ResolveAgentId(const Shared::Configuration::ClientConfig& config, std::string_view cert_path,
                                    const Keys::AgentKeyStoreHost& key_host = Keys::AgentKeyStoreHost::System());

  // True once the client is built (and not dropped since).
  bool IsReady() const { return http_client_ != nullptr && config_.has_value(); }

 protected:
  void RunLoop(std::stop_token stop_token) override;
  std::shared_ptr<Shared::Diagnostics::ILogger> WorkerLogger() const override { return logger_; }

 private:
  // Hashes of the identity files the client was built from.
  struct IdentityStamp {
    std::size_t certificate = 0;
    std::size_t trust = 0;
    std::size_t key = 0;
    friend bool operator==(const IdentityStamp&, const IdentityStamp&) = default;
  };
  static IdentityStamp ReadIdentityStamp(const Shared::Configuration::ClientConfig& config);
  static bool IsIdentityFailure(const std::exception& failure);
  void DropClient();

  AgentHeartbeatWorkerDependencies deps_;
  std::shared_ptr<Shared::Diagnostics::ILogger> logger_;
  AgentHeartbeatClient client_;
  std::unique_ptr<Shared::Http::IHttpClient> http_client_;
  std::optional<Shared::Configuration::ClientConfig> config_;
  IdentityStamp stamp_;
};

}  // namespace Varnel::Agent::Hosting

#endif  // VARNEL_AGENT_HOSTING_AGENT_HEARTBEAT_WORKER_H_
