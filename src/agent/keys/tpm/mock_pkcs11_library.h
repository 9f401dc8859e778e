// The in-memory PKCS#11 token: RSA keys in process memory, each key pair as
// a private and a public entry under one label, so every TPM code path of the
// agent runs on hosts without a TPM. Selected by the mock switches
// (VARNEL_PKCS11_MOCK=1, or a module path "mock" / ending ".mock").
//
// It reports 100000 bytes of private memory, 80000 free at the start; each
// key pair created costs 5000 and each entry removed gives 5000 back (never
// above the total), so the seventeenth pair finds the token full. Handles
// are issued from 2 upwards; among entries with one label the lowest handle
// is found first.
//
// The process holds one instance (the shared-module slot), kept until exit.
// Callers hold TpmPkcs11AccessGate like for the real module; the instance is
// nevertheless internally locked, so no call corrupts it.
#ifndef VARNEL_AGENT_KEYS_TPM_MOCK_PKCS11_LIBRARY_H_
#define VARNEL_AGENT_KEYS_TPM_MOCK_PKCS11_LIBRARY_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/keys/tpm/i_pkcs11_library.h"

namespace Varnel::Agent::Tpm {

class MockPkcs11Library final : public IPkcs11Library {
 public:
  static constexpr std::uint64_t kKeyPairCostBytes = 5000;
  static constexpr std::uint64_t kEntryRefundBytes = 5000;

  MockPkcs11Library();
  ~MockPkcs11Library() override;
  MockPkcs11Library(const MockPkcs11Library&) = delete;
  MockPkcs11Library& operator=(const MockPkcs11Library&) = delete;

  // Test switch: the first public-key lookup of "varnel-dek-wrap" fails with
  // Pkcs11Exception("find_objects", 0x82), once.
  std::atomic<bool> ThrowPkcs11NotFoundForDekWrapOnFirstLookup{false};

  // Test switch: RelabelObjects from `label` fails with
  // Pkcs11Exception("set_attribute_value", CKR_GENERAL_ERROR), changing
  // nothing, until the switch is cleared with an empty label.
  void FailRelabelFrom(std::string label);

  void Initialize() override;
  Pkcs11Handle OpenSession() override;
  void CloseSession(Pkcs11Handle session) override;
  void LoginUser(Pkcs11Handle session) override;
  Pkcs11Handle FindPrivateKeyByLabel(Pkcs11Handle session, std::string_view label) override;
  Pkcs11Handle FindPublicKeyByLabel(Pkcs11Handle session, std::string_view label) override;
  Pkcs11KeyPair GenerateRsaKeyPair(Pkcs11Handle session, std::string_view label, int key_size_bits) override;
  // Signs `data` as an already computed SHA-256 hash.
  std::vector<std::uint8_t> SignRsaPkcs1(Pkcs11Handle session, Pkcs11Handle key,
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

  // The private key behind a private entry as PKCS#8 DER, or nothing.
  std::optional<Shared::Keys::SecretBytes> TryGetBackingRsa(Pkcs11Handle handle) const;

 private:
  struct KeyEntry;
  struct RsaKey;

  Pkcs11KeyPair AddKeyPair(std::shared_ptr<RsaKey> key, std::string_view label);
  std::shared_ptr<const KeyEntry> Entry(Pkcs11Handle handle) const;

  mutable std::mutex mutex_;
  std::map<Pkcs11Handle, std::shared_ptr<const KeyEntry>> _keys;
  Pkcs11Handle _nextHandle = 1;
  bool _initialized = false;
  std::uint64_t _totalPrivateMemoryBytes = 100000;
  std::uint64_t _freePrivateMemoryBytes = 80000;
  bool _dekWrapPublicLookupSimulated = false;
  std::string _failRelabelFrom;
};

}  // namespace Varnel::Agent::Tpm

#endif  // VARNEL_AGENT_KEYS_TPM_MOCK_PKCS11_LIBRARY_H_
