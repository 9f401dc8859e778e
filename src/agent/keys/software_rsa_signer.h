// An RSA private key held in process memory (opened from a sealed blob),
// signing SHA-256 digests with PKCS#1 v1.5.
//
// The opened key (SharedKey) may be shared by several signers: the
// software-sealed store opens a key once and hands out signers over it, so
// OpenSSL's per-key setup is paid once, not per signature. The key is freed
// (its private numbers wiped by OpenSSL) when its last holder lets go.
// Signing does not change the key, so signers sharing one key may sign on
// different threads at once; each signer is used by one thread at a time.
//
// NativeKey() lends the OpenSSL key to the client-certificate loader, which
// joins it with the identity certificate for TLS.
#ifndef VARNEL_AGENT_KEYS_SOFTWARE_RSA_SIGNER_H_
#define VARNEL_AGENT_KEYS_SOFTWARE_RSA_SIGNER_H_

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "agent/keys/i_agent_rsa_signer.h"

struct evp_pkey_st;

namespace Varnel::Agent::Keys {

class SoftwareRsaSigner final : public IAgentRsaSigner {
 public:
  // An opened RSA private key, shareable between signers.
  using SharedKey = std::shared_ptr<evp_pkey_st>;

  // Opens a PKCS#8 PrivateKeyInfo holding an RSA key (any size). Anything
  // else (an EC key, bytes that do not parse): CryptographicError.
  static SharedKey OpenPkcs8Der(std::span<const std::uint8_t> pkcs8_der);

  // A signer over its own key opened from PKCS#8 (errors as OpenPkcs8Der).
  static std::unique_ptr<SoftwareRsaSigner> FromPkcs8Der(std::span<const std::uint8_t> pkcs8_der);

  // A signer over an opened key, sharing it. A null key: ArgumentError.
  static std::unique_ptr<SoftwareRsaSigner> ForKey(SharedKey key);

  ~SoftwareRsaSigner() override;
  SoftwareRsaSigner(const SoftwareRsaSigner&) = delete;
  SoftwareRsaSigner& operator=(const SoftwareRsaSigner&) = delete;

  int KeySizeBits() const override;
  std::vector<std::uint8_t> SignSha256Digest(std::span<const std::uint8_t> digest) const override;
  std::vector<std::uint8_t> PublicKeySpkiDer() const override;

  // Borrowed; valid while the signer lives.
  evp_pkey_st* NativeKey() const noexcept { return key_.get(); }

 private:
  explicit SoftwareRsaSigner(SharedKey key) : key_(std::move(key)) {}
  const SharedKey key_;
};

}  // namespace Varnel::Agent::Keys

#endif  // VARNEL_AGENT_KEYS_SOFTWARE_RSA_SIGNER_H_
