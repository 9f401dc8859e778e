#include "agent/keys/i_agent_rsa_signer.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "shared/crypto/crypto_error.h"

namespace Varnel::Agent::Keys {

std::vector<std::uint8_t> IAgentRsaSigner::SignSha256(std::span<const std::uint8_t> data) const {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha256(), nullptr) != 1) {
    Shared::Crypto::ThrowCryptographicError("The data could not be hashed for signing.");
  }
  return SignSha256Digest(std::span<const std::uint8_t>(digest, sizeof digest));
}

}  // namespace Varnel::Agent::Keys
