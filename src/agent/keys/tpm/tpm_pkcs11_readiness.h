// Whether the TPM PKCS#11 token store can hold the agent's keys, with the
// operator sentence when it cannot.
//
// Validation, enrollment and the heartbeat's capability probe ask it before
// they rely on the "tpm" custody. TpmPkcs11Availability is the real one; an
// interface so tests can answer for it. Implementations are immutable; any
// thread.
#ifndef VARNEL_AGENT_KEYS_TPM_TPM_PKCS11_READINESS_H_
#define VARNEL_AGENT_KEYS_TPM_TPM_PKCS11_READINESS_H_

#include <optional>
#include <string>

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
  // `operator_error`.
  virtual bool TryPrepare(const Shared::Configuration::ClientConfig& config, std::string& operator_error) const = 0;

  // Nothing when the PKCS#11 module file exists; otherwise the operator
  // sentence that names the missing module.
  virtual std::optional<std::string> DescribeMissingModule(const Shared::Configuration::ClientConfig& config) const = 0;
};

}  // namespace Varnel::Agent::Tpm

#endif  // VARNEL_AGENT_KEYS_TPM_TPM_PKCS11_READINESS_H_
