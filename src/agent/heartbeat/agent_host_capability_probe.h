// What the heartbeat reports about the host's TPM: whether the TPM PKCS#11
// tier and TPM sealing could be used.
//
// The probe only looks: it opens the TPM device for a moment, checks that
// the PKCS#11 module file exists and, under TPM custody, that the token store
// and its token exist (listing only); it never creates, repairs or resets a
// token store. It answers what the host has whatever the configured custody (a
// host without a TPM device reports false); when the in-memory token is
// selected (VARNEL_PKCS11_MOCK=1) it reports whether that token opens a
// session. Answers are kept for
// five minutes.
//
// Owned by the heartbeat; called on its thread (internally locked, so any
// thread may call it).
#ifndef VARNEL_AGENT_HEARTBEAT_AGENT_HOST_CAPABILITY_PROBE_H_
#define VARNEL_AGENT_HEARTBEAT_AGENT_HOST_CAPABILITY_PROBE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/keys/tpm/tpm_device_probe.h"
#include "agent/keys/tpm/tpm_pkcs11_availability.h"
#include "agent/keys/agent_key_store_host.h"
#include "shared/configuration/client_config.h"

namespace Varnel::Agent::Heartbeat {

struct AgentHostCapabilities {
  bool TpmPkcs11Available = false;
  bool TpmSealAvailable = false;

  friend bool operator==(const AgentHostCapabilities&, const AgentHostCapabilities&) = default;
};

class IAgentHostCapabilityProbe {
 public:
  virtual ~IAgentHostCapabilityProbe() = default;
  virtual AgentHostCapabilities Probe(const Shared::Configuration::ClientConfig& config) = 0;
};

class AgentHostCapabilityProbe final : public IAgentHostCapabilityProbe {
 public:
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::minutes kCacheLifetime{5};

  // `device`: the TPM device probe; `readiness`: answers where the PKCS#11
  // module is (only DescribeMissingModule is used); `key_host`: the
  // environment for the in-memory token switch. `clock` is a test seam.
  AgentHostCapabilityProbe(std::shared_ptr<const Tpm::ITpmDeviceProbe> device,
                           std::shared_ptr<const Tpm::ITpmPkcs11Readiness> readiness, Keys::AgentKeyStoreHost key_host,
                           SteadyClock clock = nullptr);

  AgentHostCapabilities Probe(const Shared::Configuration::ClientConfig& config) override;

 private:
  AgentHostCapabilities ProbeNow(const Shared::Configuration::ClientConfig& config) const;

  const std::shared_ptr<const Tpm::ITpmDeviceProbe> device_;
  const std::shared_ptr<const Tpm::ITpmPkcs11Readiness> readiness_;
  const Keys::AgentKeyStoreHost key_host_;
  const SteadyClock clock_;
  std::mutex mutex_;
  std::optional<AgentHostCapabilities> cached_;
  std::chrono::steady_clock::time_point cached_at_{};
};

}  // namespace Varnel::Agent::Heartbeat

#endif  // VARNEL_AGENT_HEARTBEAT_AGENT_HOST_CAPABILITY_PROBE_H_
