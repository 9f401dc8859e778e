// Whether the TPM PKCS#11 token store can hold the agent's keys, with the
// operator sentence when it cannot.
//
// Validation and enrollment ask it before they rely on the "tpm" custody.
// This build carries no tpm2-pkcs11 token-store support: outside the
// in-memory token (VARNEL_PKCS11_MOCK=1) and for the custodies other than
// "tpm" it answers ready at once; otherwise it fails with the device sentence
// when the TPM device cannot be opened, and with the could-not-start sentence
// when it can. An interface so the token-store preparation can take its
// place and tests can say "ready". Stateless; any thread.
#ifndef VARNEL_AGENT_KEYS_TPM_TPM_PKCS11_READINESS_H_
#define VARNEL_AGENT_KEYS_TPM_TPM_PKCS11_READINESS_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/keys/tpm/tpm_device_probe.h"
#include "shared/configuration/client_config.h"

namespace Varnel::Agent::Tpm {

inline constexpr char kTpmCouldNotStartSentence[] =
    "TPM PKCS#11 could not start. Verify libtpm2-pkcs11-1 is installed, the token store is initialized, and the TPM "
    "is available.";

class ITpmPkcs11Readiness {
 public:
  virtual ~ITpmPkcs11Readiness() = default;

  // True when the token store is ready for the agent-wide custody (or that
  // custody needs none). False with one operator sentence in
  // `operator_error`, or an empty text when there is nothing better to say.
  virtual bool TryPrepare(const Shared::Configuration::ClientConfig& config, std::string& operator_error) const = 0;

  // Nothing when the PKCS#11 module file exists; otherwise the operator
  // sentence that names the missing module.
  virtual std::optional<std::string> DescribeMissingModule(const Shared::Configuration::ClientConfig& config) const = 0;
};

class TpmPkcs11Readiness final : public ITpmPkcs11Readiness {
 public:
  // `use_mock_module`: whether the in-memory token is selected.
  TpmPkcs11Readiness(std::shared_ptr<const ITpmDeviceProbe> device,
                     std::function<bool(const Shared::Configuration::ClientConfig&)> use_mock_module);

  bool TryPrepare(const Shared::Configuration::ClientConfig& config, std::string& operator_error) const override;
  std::optional<std::string> DescribeMissingModule(const Shared::Configuration::ClientConfig& config) const override;

 private:
  std::shared_ptr<const ITpmDeviceProbe> device_;
  std::function<bool(const Shared::Configuration::ClientConfig&)> use_mock_module_;
};

}  // namespace Varnel::Agent::Tpm

#endif  // VARNEL_AGENT_KEYS_TPM_TPM_PKCS11_READINESS_H_
