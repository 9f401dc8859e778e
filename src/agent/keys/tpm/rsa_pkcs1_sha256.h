// EMSA-PKCS1-v1_5 encoding of a SHA-256 digest (RFC 8017): the DER
// DigestInfo, and the complete block a raw RSA operation signs. Stateless;
// any thread.
#ifndef VARNEL_AGENT_KEYS_TPM_RSA_PKCS1_SHA256_H_
#define VARNEL_AGENT_KEYS_TPM_RSA_PKCS1_SHA256_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Varnel::Agent::Tpm {

class RsaPkcs1Sha256 {
 public:
  // The 19-byte DigestInfo prefix followed by the digest (51 bytes). A
  // digest of another length than 32: CryptographicError.
  static std::vector<std::uint8_t> EncodeDigestInfo(std::span<const std::uint8_t> digest);

  // 00 01, FF padding, 00, DigestInfo: `key_size_bytes` bytes. A key of 61
  // bytes or less: CryptographicError.
  static std::vector<std::uint8_t> EncodeDigestInfoBlock(std::span<const std::uint8_t> digest,
                                                         std::size_t key_size_bytes);
};

}  // namespace Varnel::Agent::Tpm

#endif  // VARNEL_AGENT_KEYS_TPM_RSA_PKCS1_SHA256_H_
