/*
 * Answers the heartbeat's TPM capability question through AgentKeyCustodyProbe and keeps each
 * answer for kCacheLifetime under a mutex. The cache is not keyed by configuration, so a call with
 * a different config within the lifetime gets the earlier answer.
 */
#include "agent/heartbeat/agent_host_capability_probe.h"

#include <utility>

#include "agent/keys/custody/agent_key_custody_probe.h"

namespace Varnel::Agent::Heartbeat {

AgentHostCapabilityProbe::AgentHostCapabilityProbe(std::shared_ptr<const Tpm::ITpmDeviceProbe> device,
                                                   std::shared_ptr<const Tpm::ITpmPkcs11Readiness> readiness,
                                                   Keys::AgentKeyStoreHost key_host, SteadyClock clock)
    : device_(std::move(device)),
      readiness_(std::move(readiness)),
      key_host_(std::move(key_host)),
      clock_(clock ? std::move(clock) : SteadyClock([] { return std::chrono::steady_clock::now(); })) {}

AgentHostCapabilities AgentHostCapabilityProbe::Probe(const Shared::Configuration::ClientConfig& config) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  // The comparison is strict: after a probe at 0:00, a call at 4:59 is served from the cache and
  // one at 5:00 probes again. The probe runs under the lock, so concurrent callers wait instead of
  // probing twice.
  if (cached_.has_value() && now - cached_at_ < kCacheLifetime) return *cached_;
  cached_ = ProbeNow(config);
  cached_at_ = now;
  return *cached_;
}

AgentHostCapabilities AgentHostCapabilityProbe::ProbeNow(const Shared::Configuration::ClientConfig& config) const {
  const auto capabilities = Keys::AgentKeyCustodyProbe::Probe(config, {key_host_, device_, readiness_, nullptr});
  return {capabilities.TpmPkcs11Available, capabilities.TpmSealAvailable};
}

}  // namespace Varnel::Agent::Heartbeat
