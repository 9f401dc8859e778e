// An RSA private key held in process memory (opened from a sealed blob),
// signing SHA-256 digests with PKCS#1 v1.5. The key is released (and wiped
// by OpenSSL) when the signer is destroyed.
//
// NativeKey() lends the OpenSSL key to the client-certificate loader, which
// joins it with the identity certificate for TLS. One thread at a time.
#ifndef VARNEL_AGENT_KEYS_SOFTWARE_RSA_SIGNER_H_
#define VARNEL_AGENT_KEYS_SOFTWARE_RSA_SIGNER_H_

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "agent/keys/i_agent_rsa_signer.h"

struct evp_pkey_st;

namespace Varnel::Agent::Keys {

class SoftwareRsaSigner final : public IAgentRsaSigner {
 public:
  // A PKCS#8 PrivateKeyInfo holding an RSA key (any size). Anything else
  // (an EC key, bytes that do not parse): CryptographicError.
  static std::unique_ptr<SoftwareRsaSigner> FromPkcs8Der(std::span<const std::uint8_t> pkcs8_der);

  ~SoftwareRsaSigner() override;
  SoftwareRsaSigner(const SoftwareRsaSigner&) = delete;
  SoftwareRsaSigner& operator=(const SoftwareRsaSigner&) = delete;

  int KeySizeBits() const override;
  std::vector<std::uint8_t> SignSha256Digest(std::span<const std::uint8_t> digest) const override;
  std::vector<std::uint8_t> PublicKeySpkiDer() const override;

  // Borrowed; valid while the signer lives.
  evp_pkey_st* NativeKey() const noexcept { return key_; }

 private:
  explicit SoftwareRsaSigner(evp_pkey_st* key) : key_(key) {}
  evp_pkey_st* key_;
};

}  // namespace Varnel::Agent::Keys

#endif  // VARNEL_AGENT_KEYS_SOFTWARE_RSA_SIGNER_H_
