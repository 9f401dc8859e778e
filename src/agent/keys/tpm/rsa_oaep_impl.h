// Implementation header (OpenSSL types; .cc files of this folder only): RSA
// encryption with OAEP, SHA-256 as hash and MGF1 hash and an empty label, the
// one padding the token's wrap keys use. Stateless; any thread.
#ifndef VARNEL_AGENT_KEYS_TPM_RSA_OAEP_IMPL_H_
#define VARNEL_AGENT_KEYS_TPM_RSA_OAEP_IMPL_H_

#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <vector>

namespace Varnel::Agent::Tpm {

std::vector<std::uint8_t> RsaOaepSha256Encrypt(EVP_PKEY* public_key, std::span<const std::uint8_t> plaintext);

}  // namespace Varnel::Agent::Tpm

#endif  // VARNEL_AGENT_KEYS_TPM_RSA_OAEP_IMPL_H_
