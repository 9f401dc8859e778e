// The PKCS#11 binding: loads a PKCS#11 module by path at run time and drives
// it through the C interface (the tpm2-pkcs11 module in production, any
// conforming module such as SoftHSM2 in tests).
//
// C_Login, C_GenerateKeyPair, C_SignInit, C_Sign and C_GetAttributeValue are
// bound by name; every other call goes through the module's function list.
// The module is initialised without locking arguments, and this class holds
// no lock: callers hold TpmPkcs11AccessGate around every call. Releasing an
// instance finalises the module for the whole process (module state is per
// process), which is why the shared module is re-initialised on request.
//
// Only the shared-module slot and the runtime probes construct it. Owned by
// its creator; one thread at a time under the gate.
#ifndef VARNEL_AGENT_KEYS_TPM_PKCS11_NATIVE_LIBRARY_H_
#define VARNEL_AGENT_KEYS_TPM_PKCS11_NATIVE_LIBRARY_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/keys/tpm/i_pkcs11_library.h"

namespace Varnel::Agent::Tpm {

class Pkcs11NativeLibrary final : public IPkcs11Library {
 public:
  // Mechanism types used with SignWithMechanism.
  static constexpr std::uint64_t kCkmRsaPkcs = 0x1;
  static constexpr std::uint64_t kCkmRsaX509 = 0x3;
  static constexpr std::uint64_t kCkmSha256RsaPkcs = 0x40;
  // Object classes for TryDestroyObjectsByLabelAndClass.
  static constexpr std::uint64_t kCkoPublicKey = 2;
  static constexpr std::uint64_t kCkoPrivateKey = 3;

  // Points TPM2_PKCS11_STORE at `store_path`, loads the module and binds it.
  // `user_pin` is the PIN LoginUser presents: empty for the tpm2-pkcs11
  // token; other modules used in tests may need one.
  Pkcs11NativeLibrary(std::string_view module_path, std::string_view store_path, std::string user_pin = {});
  ~Pkcs11NativeLibrary() override;
  Pkcs11NativeLibrary(const Pkcs11NativeLibrary&) = delete;
  Pkcs11NativeLibrary& operator=(const Pkcs11NativeLibrary&) = delete;

  void Initialize() override;
  Pkcs11Handle OpenSession() override;
  void CloseSession(Pkcs11Handle session) override;
  void LoginUser(Pkcs11Handle session) override;
  Pkcs11Handle FindPrivateKeyByLabel(Pkcs11Handle session, std::string_view label) override;
  Pkcs11Handle FindPublicKeyByLabel(Pkcs11Handle session, std::string_view label) override;
  Pkcs11KeyPair GenerateRsaKeyPair(Pkcs11Handle session, std::string_view label, int key_size_bits) override;
  std::vector<std::uint8_t> SignRsaPkcs1(Pkcs11Handle session, Pkcs11Handle private_key,
                                         std::span<const std::uint8_t> data) override;
  RsaPublicParameters ExportRsaPublicParameters(Pkcs11Handle session, Pkcs11Handle key, int key_size_bits) override;
  Pkcs11KeyPair ImportRsaPrivateKeyPem(Pkcs11Handle session, std::string_view label,
                                       std::string_view private_key_pem) override;
  void TryDestroyPrivateKeyByLabel(Pkcs11Handle session, std::string_view label) override;
  TokenPrivateMemory GetTokenPrivateMemory() override;
  std::uint64_t CountPrivateKeyObjects(Pkcs11Handle session) override;
  std::vector<std::string> ListPrivateKeyLabels(Pkcs11Handle session) override;
  void RelabelObjects(Pkcs11Handle session, std::string_view from, std::string_view to) override;
  std::vector<std::uint8_t> RsaOaepEncrypt(Pkcs11Handle session, Pkcs11Handle public_key,
                                           std::span<const std::uint8_t> plaintext) override;
  Shared::Keys::SecretBytes RsaOaepDecrypt(Pkcs11Handle session, Pkcs11Handle private_key,
                                           std::span<const std::uint8_t> ciphertext) override;

  // False before Initialize and after a finalisation (Reinitialize whose
  // C_Initialize failed): every operation then fails until Initialize.
  bool IsInitialized() const noexcept;
  // C_Finalize when initialised, then Initialize.
  void Reinitialize();
  // Reinitialize, then close every session on the first token slot.
  void PrepareForNativeSession();
  // Destroys every object of `object_class` under `label`; nothing fails.
  void TryDestroyObjectsByLabelAndClass(Pkcs11Handle session, std::string_view label, std::uint64_t object_class);

  std::vector<std::uint8_t> SignWithMechanism(Pkcs11Handle session, Pkcs11Handle key, std::uint64_t mechanism,
                                              std::span<const std::uint8_t> data);
  // CKM_RSA_PKCS over a complete EMSA-PKCS1-v1_5 block.
  std::vector<std::uint8_t> SignRsaPkcs1DigestInfoBlock(Pkcs11Handle session, Pkcs11Handle key,
                                                        std::span<const std::uint8_t> block);
  // Left-pads a short signature to the key size; a signature that cannot be
  // brought to the key size is a cryptographic error.
  static std::vector<std::uint8_t> NormalizeRsaPkcs1Signature(std::span<const std::uint8_t> signature,
                                                              int key_size_bits);

  // The value conversions of the attribute templates, exposed for tests.
  static std::vector<std::uint8_t> FromPkcs11BigInteger(std::span<const std::uint8_t> value, std::size_t width = 0);
  static std::vector<std::uint8_t> FromPkcs11PublicExponent(std::span<const std::uint8_t> value);
  static std::vector<std::uint8_t> ToPkcs11BigInteger(std::span<const std::uint8_t> value);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Varnel::Agent::Tpm

#endif  // VARNEL_AGENT_KEYS_TPM_PKCS11_NATIVE_LIBRARY_H_
