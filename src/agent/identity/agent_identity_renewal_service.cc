/*
 * Runs the identity renewal cycle on a dedicated worker thread. It first waits kInitialDelay, then
 * repeats one cycle followed by a kInterval wait until stop is requested. A failing cycle becomes
 * one warning and the loop goes on.
 */
#include "agent/identity/agent_identity_renewal_service.h"

#include <utility>

#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Identity {

AgentIdentityRenewalService::AgentIdentityRenewalService(std::shared_ptr<IAgentIdentityRenewalCycleService> cycle,
                                                         std::shared_ptr<Shared::Diagnostics::ILogger> logger,
                                                         Shared::Hosting::WorkerThreadDelay delay)
    : DedicatedThreadWorker("AgentIdentityRenewalService", std::move(delay)),
      cycle_(std::move(cycle)),
      logger_(logger ? std::move(logger) : Shared::Diagnostics::NullLogger::Instance()) {
  // The cycle is required; a null logger falls back to the null logger instead.
  if (!cycle_) throw Shared::Diagnostics::ArgumentError("Identity renewal needs its cycle service.");
}

// Dispose runs before cycle_ and logger_ are destroyed.
AgentIdentityRenewalService::~AgentIdentityRenewalService() { Dispose(); }

void AgentIdentityRenewalService::RunLoop(std::stop_token stop_token) {
  Delay().Wait(stop_token, std::chrono::duration_cast<std::chrono::milliseconds>(kInitialDelay));
  while (!stop_token.stop_requested()) {
    try {
      cycle_->RunRenewalCycle(stop_token);
    } catch (const std::exception& failure) {
      // A failure seen after stop was requested ends the loop without a warning.
      if (stop_token.stop_requested()) return;
      logger_->LogWarning(failure, "identity renewal cycle failed");
    }
    // The wait takes the stop token, so a stop request can end the six-hour wait.
    Delay().Wait(stop_token, std::chrono::duration_cast<std::chrono::milliseconds>(kInterval));
  }
}

}  // namespace Varnel::Agent::Identity
