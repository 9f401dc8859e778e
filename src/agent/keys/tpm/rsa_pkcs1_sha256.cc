/*
 * Builds the EMSA-PKCS1-v1_5 encoding of a SHA-256 digest. EncodeDigestInfo checks the digest
 * length and puts the fixed DER prefix in front of it, and EncodeDigestInfoBlock wraps that result
 * in the 00 01, FF run, 00 framing sized to the key.
 */
#include "agent/keys/tpm/rsa_pkcs1_sha256.h"

#include "shared/crypto/crypto_error.h"

namespace Varnel::Agent::Tpm {

namespace {
constexpr std::uint8_t kSha256DigestInfoPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
}  // namespace

std::vector<std::uint8_t> RsaPkcs1Sha256::EncodeDigestInfo(std::span<const std::uint8_t> digest) {
  if (digest.size() != 32) throw Shared::Crypto::CryptographicError("SHA-256 digest must be 32 bytes.");
  std::vector<std::uint8_t> info(std::begin(kSha256DigestInfoPrefix), std::end(kSha256DigestInfoPrefix));
  info.insert(info.end(), digest.begin(), digest.end());
  return info;
}

std::vector<std::uint8_t> RsaPkcs1Sha256::EncodeDigestInfoBlock(std::span<const std::uint8_t> digest,
                                                                std::size_t key_size_bytes) {
  const std::vector<std::uint8_t> info = EncodeDigestInfo(digest);
  // Sizes add up as 2 + (k - 54) + 1 + 51 = k, so a 256-byte key gets 202 FF bytes; k must be at
  // least 62 so the padding keeps the standard's minimum of eight FF bytes.
  if (key_size_bytes <= 61) {
    throw Shared::Crypto::CryptographicError("RSA key size is too small for PKCS#1 v1.5 SHA-256 signing.");
  }
  std::vector<std::uint8_t> block = {0x00, 0x01};
  block.insert(block.end(), key_size_bytes - 54, 0xFF);
  block.push_back(0x00);
  block.insert(block.end(), info.begin(), info.end());
  return block;
}

}  // namespace Varnel::Agent::Tpm
