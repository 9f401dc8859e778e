// The sealed-blob format of keys kept on disk outside the TPM, and the
// derivation of the software-sealed wrapping key.
//
// Blob: 12-byte nonce, AES-256-GCM ciphertext, 16-byte tag (no header, no
// associated data). Wrapping key: HKDF-SHA256 (RFC 5869) over the trimmed
// machine id, salted with the install secret, info "varnel-agent-identity-v1",
// 32 bytes. Stateless; any thread.
#ifndef VARNEL_SHARED_KEYS_SOFTWARE_SEALED_KEY_CRYPTO_H_
#define VARNEL_SHARED_KEYS_SOFTWARE_SEALED_KEY_CRYPTO_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/keys/secret_buffer.h"

namespace Varnel::Shared::Keys {

class SoftwareSealedKeyCrypto {
 public:
  static constexpr std::size_t kWrappingKeySize = 32;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;
  static constexpr std::string_view kHkdfInfo = "varnel-agent-identity-v1";

  // Blank machine id: ArgumentError "machine id is required."; empty secret:
  // ArgumentError "install secret is required.".
  static SecretBytes DeriveWrappingKey(std::string_view machine_id, std::span<const std::uint8_t> install_secret);

  // HKDF-SHA256 (extract and expand) of `length` bytes.
  static SecretBytes HkdfSha256(std::span<const std::uint8_t> input_key, std::span<const std::uint8_t> salt,
                                std::span<const std::uint8_t> info, std::size_t length);

  // A key that is not 32 bytes: ArgumentError "wrapping key must be 32 bytes.".
  // Fresh random nonce per call.
  static std::vector<std::uint8_t> Seal(std::span<const std::uint8_t> plaintext,
                                        std::span<const std::uint8_t> wrapping_key);

  // Same key check; a blob under 28 bytes: CryptographicError "sealed blob is
  // too short."; a wrong key or an altered byte: CryptographicError "The
  // sealed key could not be opened: the authentication tag does not match
  // (wrong machine id or install secret, or a damaged file).".
  static SecretBytes Unseal(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> wrapping_key);

  // SHA-256 of the DER SubjectPublicKeyInfo as 64 lower-case hex digits.
  static std::string ComputePublicKeyFingerprintSha256(std::span<const std::uint8_t> spki_der);
};

}  // namespace Varnel::Shared::Keys

#endif  // VARNEL_SHARED_KEYS_SOFTWARE_SEALED_KEY_CRYPTO_H_
