// An RSA key held in a PKCS#11 token (the TPM, or the in-memory token),
// signing SHA-256 with PKCS#1 v1.5.
//
// Each signature the module returns is checked against the key's public key
// before it is handed out, and a mechanism that fails or gives a signature
// that does not verify falls through to the next: CKM_SHA256_RSA_PKCS over
// the data (when the data is at hand), CKM_RSA_PKCS over the DigestInfo,
// CKM_RSA_X_509 over the complete padded block. A digest is never handed to
// a mechanism that hashes again. The in-memory token signs the digest
// itself.
//
// The public key is read from the token once, at construction. Every token
// call runs under TpmPkcs11AccessGate. Owned by its caller; used by one
// thread at a time; it uses the session of the store that made it, which
// must outlive it.
#ifndef VARNEL_AGENT_KEYS_PKCS11_RSA_H_
#define VARNEL_AGENT_KEYS_PKCS11_RSA_H_

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "agent/keys/i_agent_rsa_signer.h"
#include "agent/keys/tpm/i_pkcs11_library.h"

struct evp_pkey_st;

namespace Varnel::Agent::Keys {

class Pkcs11Rsa final : public IAgentRsaSigner {
 public:
  enum class Mechanism { kSha256RsaPkcs, kRsaPkcsDigestInfo, kRsaX509Block };

  // Reads the public key (private handle first, then the public one); none
  // readable: CryptographicError "TPM PKCS#11 RSA public key components are
  // not available.".
  Pkcs11Rsa(std::shared_ptr<Tpm::IPkcs11Library> library, Tpm::Pkcs11Handle session, Tpm::Pkcs11Handle private_key,
            Tpm::Pkcs11Handle public_key, int key_size_bits);
  ~Pkcs11Rsa() override;

  int KeySizeBits() const override { return key_size_bits_; }
  std::vector<std::uint8_t> SignSha256Digest(std::span<const std::uint8_t> digest) const override;
  std::vector<std::uint8_t> SignSha256(std::span<const std::uint8_t> data) const override;
  std::vector<std::uint8_t> PublicKeySpkiDer() const override;

  // The token's handle of the private key.
  Tpm::Pkcs11Handle PrivateKeyHandle() const noexcept { return private_key_; }

  // One mechanism alone, its signature verified; empty when the module
  // refused or the signature does not verify. `data` is the message for
  // kSha256RsaPkcs and the 32-byte digest otherwise.
  std::vector<std::uint8_t> TrySignWith(Mechanism mechanism, std::span<const std::uint8_t> data,
                                        std::span<const std::uint8_t> digest) const;

 private:
  bool Verifies(std::span<const std::uint8_t> digest, std::span<const std::uint8_t> signature) const;

  std::shared_ptr<Tpm::IPkcs11Library> library_;
  Tpm::Pkcs11Handle session_;
  Tpm::Pkcs11Handle private_key_;
  Tpm::Pkcs11Handle public_key_;
  int key_size_bits_;
  std::shared_ptr<evp_pkey_st> public_;
};

}  // namespace Varnel::Agent::Keys

#endif  // VARNEL_AGENT_KEYS_PKCS11_RSA_H_
