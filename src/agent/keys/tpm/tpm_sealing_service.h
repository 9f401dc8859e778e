// Seals and unseals the 32-byte data keys of the TPM-wrapped disk store with
// the token's RSA-2048 wrap key pair "varnel-dek-wrap" (RSA-OAEP, SHA-256 as
// hash and MGF1 hash, empty label). Construction opens a logged-in session
// and makes sure the pair exists, creating it once per token (tpm2_ptool
// addkey with the module, key generation in the in-memory token); later
// services find it. Sealing encrypts in software over the public key read
// from the token; unsealing decrypts inside the token.
//
// Owned by the TPM-wrapped store that uses it; the library is shared and
// never released here. Every call runs under TpmPkcs11AccessGate. One thread
// at a time.
#ifndef VARNEL_AGENT_KEYS_TPM_TPM_SEALING_SERVICE_H_
#define VARNEL_AGENT_KEYS_TPM_TPM_SEALING_SERVICE_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "agent/keys/tpm/i_pkcs11_library.h"
#include "agent/keys/tpm/tpm_pkcs11_availability.h"
#include "shared/configuration/client_config.h"
#include "shared/keys/secret_buffer.h"

namespace Varnel::Agent::Tpm {

class TpmSealingService {
 public:
  static constexpr std::string_view kWrapKeyLabel = "varnel-dek-wrap";
  static constexpr std::size_t kDekSize = 32;
  static constexpr std::string_view kWrapKeyNotCreated =
      "TPM DEK wrap key could not be created. Run varnel-agent tpm status and verify the token store.";

  // Missing library: ArgumentError "library". PKCS#11 failures become
  // InvalidStateError with their operator sentence. `availability` runs the
  // tool that adds the wrap key to a module's token.
  TpmSealingService(const Shared::Configuration::ClientConfig& config, std::shared_ptr<IPkcs11Library> library,
                    std::shared_ptr<const TpmPkcs11Availability> availability);
  ~TpmSealingService();
  TpmSealingService(const TpmSealingService&) = delete;
  TpmSealingService& operator=(const TpmSealingService&) = delete;

  // A DEK of another length: ArgumentError "DEK must be 32 bytes." before
  // the token is touched.
  std::vector<std::uint8_t> SealDek(std::span<const std::uint8_t> dek);
  Shared::Keys::SecretBytes UnsealDek(std::span<const std::uint8_t> wrapped_dek);

  // Closes the session once; later calls do nothing.
  void Dispose() noexcept;

 private:
  bool IsModule() const;
  void OpenLoggedInSession();
  void CloseSessionQuietly() noexcept;
  bool TryResolveWrapKeyPair();
  void EnsureWrapKeyPairCreated();

  Shared::Configuration::ClientConfig config_;
  std::shared_ptr<IPkcs11Library> library_;
  std::shared_ptr<const TpmPkcs11Availability> availability_;
  Pkcs11Handle session_ = 0;
  bool disposed_ = false;
};

}  // namespace Varnel::Agent::Tpm

#endif  // VARNEL_AGENT_KEYS_TPM_TPM_SEALING_SERVICE_H_
