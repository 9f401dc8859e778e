// The token operations the agent needs from a PKCS#11 token: find a key by
// label, sign, decrypt, import, destroy, count and list.
//
// Two implementations: Pkcs11NativeLibrary (a module loaded by path) and
// MockPkcs11Library (the in-memory token). Releasing an instance (its
// destructor) finalises it. Implementations hold no lock of their own: every
// caller holds TpmPkcs11AccessGate around every call.
#ifndef VARNEL_AGENT_KEYS_TPM_I_PKCS11_LIBRARY_H_
#define VARNEL_AGENT_KEYS_TPM_I_PKCS11_LIBRARY_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/keys/secret_buffer.h"

namespace Varnel::Agent::Tpm {

using Pkcs11Handle = std::uint64_t;

struct Pkcs11KeyPair {
  Pkcs11Handle PublicKey = 0;
  Pkcs11Handle PrivateKey = 0;
};

// Unsigned big-endian integers without leading zero bytes (the modulus is
// left-padded to the key size by the module binding).
struct RsaPublicParameters {
  std::vector<std::uint8_t> Modulus;
  std::vector<std::uint8_t> Exponent;
};

// Both amounts may be unknown (the module binding never queries them).
struct TokenPrivateMemory {
  std::optional<std::uint64_t> TotalBytes;
  std::optional<std::uint64_t> FreeBytes;
};

class IPkcs11Library {
 public:
  virtual ~IPkcs11Library() = default;

  virtual void Initialize() = 0;
  virtual Pkcs11Handle OpenSession() = 0;
  virtual void CloseSession(Pkcs11Handle session) = 0;
  virtual void LoginUser(Pkcs11Handle session) = 0;

  virtual Pkcs11Handle FindPrivateKeyByLabel(Pkcs11Handle session, std::string_view label) = 0;
  virtual Pkcs11Handle FindPublicKeyByLabel(Pkcs11Handle session, std::string_view label) = 0;
  virtual Pkcs11KeyPair GenerateRsaKeyPair(Pkcs11Handle session, std::string_view label, int key_size_bits) = 0;
  // SHA-256 with PKCS#1 v1.5 padding over `data`.
  virtual std::vector<std::uint8_t> SignRsaPkcs1(Pkcs11Handle session, Pkcs11Handle private_key,
                                                 std::span<const std::uint8_t> data) = 0;
  virtual RsaPublicParameters ExportRsaPublicParameters(Pkcs11Handle session, Pkcs11Handle key,
                                                        int key_size_bits) = 0;
  virtual Pkcs11KeyPair ImportRsaPrivateKeyPem(Pkcs11Handle session, std::string_view label,
                                               std::string_view private_key_pem) = 0;
  // Removes the private and public objects of `label`; a missing label is no
  // failure.
  virtual void TryDestroyPrivateKeyByLabel(Pkcs11Handle session, std::string_view label) = 0;
  virtual TokenPrivateMemory GetTokenPrivateMemory() = 0;
  virtual std::uint64_t CountPrivateKeyObjects(Pkcs11Handle session) = 0;
  // Gives every object (private and public) labelled `from` the label `to`.
  virtual void RelabelObjects(Pkcs11Handle session, std::string_view from, std::string_view to) = 0;
  // Distinct labels of the private-key objects, sorted by byte order.
  virtual std::vector<std::string> ListPrivateKeyLabels(Pkcs11Handle session) = 0;

  // RSA-OAEP with SHA-256 as hash and MGF1 hash, empty label.
  virtual std::vector<std::uint8_t> RsaOaepEncrypt(Pkcs11Handle session, Pkcs11Handle public_key,
                                                   std::span<const std::uint8_t> plaintext) = 0;
  virtual Shared::Keys::SecretBytes RsaOaepDecrypt(Pkcs11Handle session, Pkcs11Handle private_key,
                                                   std::span<const std::uint8_t> ciphertext) = 0;
};

}  // namespace Varnel::Agent::Tpm

#endif  // VARNEL_AGENT_KEYS_TPM_I_PKCS11_LIBRARY_H_
