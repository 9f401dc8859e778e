// The always-on worker that keeps the agent's identity alive: 15 seconds
// after it starts, and then every 6 hours, it runs one renewal cycle
// (renewal before expiry, key rotation by age). A failed cycle is logged as
// "identity renewal cycle failed" and tried again at the next period.
//
// Ownership: one shared instance built by the composition root, started by
// the launcher after the heartbeat; it borrows the cycle service. Its loop
// runs on its own worker thread.
#ifndef VARNEL_AGENT_IDENTITY_AGENT_IDENTITY_RENEWAL_SERVICE_H_
#define VARNEL_AGENT_IDENTITY_AGENT_IDENTITY_RENEWAL_SERVICE_H_

#include <chrono>
#include <memory>
#include <stop_token>

#include "agent/identity/agent_identity_renewal_cycle_service.h"
#include "shared/diagnostics/logger.h"
#include "shared/hosting/dedicated_thread_worker.h"

namespace Varnel::Agent::Identity {

class AgentIdentityRenewalService final : public Shared::Hosting::DedicatedThreadWorker {
 public:
  static constexpr std::chrono::seconds kInitialDelay{15};
  static constexpr std::chrono::hours kInterval{6};

  AgentIdentityRenewalService(std::shared_ptr<IAgentIdentityRenewalCycleService> cycle,
                              std::shared_ptr<Shared::Diagnostics::ILogger> logger,
                              Shared::Hosting::WorkerThreadDelay delay = Shared::Hosting::WorkerThreadDelay());
  ~AgentIdentityRenewalService() override;

 protected:
  void RunLoop(std::stop_token stop_token) override;
  std::shared_ptr<Shared::Diagnostics::ILogger> WorkerLogger() const override { return logger_; }

 private:
  std::shared_ptr<IAgentIdentityRenewalCycleService> cycle_;
  std::shared_ptr<Shared::Diagnostics::ILogger> logger_;
};

}  // namespace Varnel::Agent::Identity

#endif  // VARNEL_AGENT_IDENTITY_AGENT_IDENTITY_RENEWAL_SERVICE_H_
