// An RSA private key that can sign, whatever holds it (a sealed blob opened
// in memory now; a TPM object later). Request signing, CSR building for
// renewal and the client-certificate loader use it.
//
// The caller owns the signer; destroying it wipes or releases the key. A
// signer is used by one thread at a time.
#ifndef VARNEL_AGENT_KEYS_I_AGENT_RSA_SIGNER_H_
#define VARNEL_AGENT_KEYS_I_AGENT_RSA_SIGNER_H_

#include <cstdint>
#include <span>
#include <vector>

namespace Varnel::Agent::Keys {

class IAgentRsaSigner {
 public:
  virtual ~IAgentRsaSigner() = default;

  // Modulus size in bits (2048, 4096, ...).
  virtual int KeySizeBits() const = 0;

  // RSASSA-PKCS1-v1_5 signature over a 32-byte SHA-256 digest (the DigestInfo
  // is added by the signer). A digest of another length: ArgumentError.
  virtual std::vector<std::uint8_t> SignSha256Digest(std::span<const std::uint8_t> digest) const = 0;

  // SHA-256 of `data`, then SignSha256Digest.
  virtual std::vector<std::uint8_t> SignSha256(std::span<const std::uint8_t> data) const;

  // DER SubjectPublicKeyInfo of the public key.
  virtual std::vector<std::uint8_t> PublicKeySpkiDer() const = 0;
};

}  // namespace Varnel::Agent::Keys

#endif  // VARNEL_AGENT_KEYS_I_AGENT_RSA_SIGNER_H_
