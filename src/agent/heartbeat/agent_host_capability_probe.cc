#include "agent/heartbeat/agent_host_capability_probe.h"

#include <utility>

#include "agent/keys/agent_private_key_store_factory.h"
#include "agent/keys/tpm/tpm_pkcs11_access_gate.h"
#include "agent/keys/tpm/tpm_pkcs11_availability.h"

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
  if (cached_.has_value() && now - cached_at_ < kCacheLifetime) return *cached_;
  cached_ = ProbeNow(config);
  cached_at_ = now;
  return *cached_;
}

AgentHostCapabilities AgentHostCapabilityProbe::ProbeNow(const Shared::Configuration::ClientConfig& config) const {
  if (Keys::AgentPrivateKeyStoreFactory::ShouldUseMockModule(config, key_host_)) {
    // The in-memory token stands in for the TPM: report what it answers.
    const bool usable = Tpm::TpmPkcs11AccessGate::Run([&] {
      try {
        auto token = Keys::AgentPrivateKeyStoreFactory::CreatePkcs11Library(config, key_host_);
        token->Initialize();
        token->CloseSession(token->OpenSession());
        return true;
      } catch (const std::exception&) {
        return false;
      }
    });
    return {usable, usable};
  }
  if (!device_ || device_->ProbeTpmDeviceAccess() != Tpm::TpmDeviceAccessKind::kAvailable) return {false, false};
  // Both the TPM object tier and TPM sealing go through the PKCS#11 module.
  const bool module_present = readiness_ && !readiness_->DescribeMissingModule(config).has_value();
  if (!module_present) return {false, false};
  // Under TPM custody the agent's own token store must be ready too; the
  // check only lists (it never creates, repairs or moves a store).
  const auto* availability = dynamic_cast<const Tpm::TpmPkcs11Availability*>(readiness_.get());
  std::string ignored;
  const bool store_ready = availability == nullptr || availability->TryCheckReady(config, ignored);
  return {store_ready, store_ready};
}

}  // namespace Varnel::Agent::Heartbeat
