// Everything the certificate sync takes from its surroundings, gathered so
// tests can replace each part: the validation entry point, the mutual-TLS
// client factory, the key-store host inputs, the clock and pauses, the
// status registry, the post-hook runner, the SIGHUP registration, and the
// steps that later parts of the sync plug in (client-supplied issuance,
// withdrawal, missing-key recovery).
//
// System() is the real host. A value; copies share the objects behind the
// pointers. Read by the sync worker thread only.
#ifndef VARNEL_AGENT_SYNC_CERTIFICATE_SYNC_HOST_H_
#define VARNEL_AGENT_SYNC_CERTIFICATE_SYNC_HOST_H_

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/configuration/agent_config_bootstrap.h"
#include "shared/http/http_client.h"
#include "agent/integrations/post_hook_runner.h"
#include "agent/keys/agent_key_store_host.h"
#include "agent/sync/certificate_lifecycle_steps.h"
#include "agent/sync/client_supplied_issuance.h"
#include "shared/configuration/client_config.h"
#include "shared/hosting/agent_service_status_registry.h"
#include "shared/hosting/sighup_handlers.h"
#include "shared/hosting/worker_thread_delay.h"

namespace Varnel::Agent::Sync {

// The waits of the worker and of issuance polling.
struct CertificateSyncTimings {
  std::chrono::milliseconds start_delay{2'000};
  std::chrono::milliseconds quick_retry_delay{60'000};
  std::chrono::milliseconds idle_delay{5 * 60'000};
  std::chrono::milliseconds poll_interval{3'000};
  std::chrono::milliseconds poll_limit{15 * 60'000};
};

using MutualTlsClientFactory = std::function<std::unique_ptr<Shared::Http::IHttpClient>(
    const Shared::Configuration::ClientConfig& config, std::string_view agent_id)>;

struct CertificateSyncHost {
  std::shared_ptr<const Configuration::IAgentConfigValidator> validator;
  // Builds the cycle's mutual-TLS client for the agent id.
  MutualTlsClientFactory create_client;
  // Machine identity and install secret for loading the identity.
  Keys::AgentKeyStoreHost key_host = Keys::AgentKeyStoreHost::System();
  // Every pause of the worker (start delay, retry and idle waits, polling).
  Shared::Hosting::WorkerThreadDelay delay;
  std::function<std::chrono::system_clock::time_point()> utc_now;
  // The status table the heartbeat reports; must outlive the worker.
  Shared::Hosting::AgentServiceStatusRegistry* registry = nullptr;
  Integrations::Generic::PostHookRunner hook_runner;
  std::function<Shared::Hosting::SighupHandlers::Registration(std::function<void()>)> register_sighup;
  // Replacements for the cycle's client-supplied issuance and key steps
  // (tests); null: the built-in ones.
  std::shared_ptr<IClientSuppliedIssuance> client_supplied;
  std::shared_ptr<ICertificateLifecycleSteps> lifecycle;
  CertificateSyncTimings timings;

  static CertificateSyncHost System();
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_CERTIFICATE_SYNC_HOST_H_
