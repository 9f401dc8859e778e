// Builds a plain PKCS#10 request over the public key of any RSA signer and
// has the signer sign it (SHA-256 with RSA PKCS#1 v1.5), so a request for an
// existing key (identity renewal) works whatever holds the key.
// Stateless; any thread (the signer is used by the calling thread only).
#ifndef VARNEL_AGENT_KEYS_SIGNER_CSR_BUILDER_H_
#define VARNEL_AGENT_KEYS_SIGNER_CSR_BUILDER_H_

#include <cstdint>
#include <span>
#include <string>

#include "agent/keys/i_agent_rsa_signer.h"

namespace Varnel::Agent::Keys {

class SignerCsrBuilder {
 public:
  // `subject_name_der` is a DER X.509 Name (for example an identity
  // certificate's subject); empty, or a name without attributes, gives
  // "CN=varnel-agent". No extensions or attributes. "CERTIFICATE REQUEST"
  // PEM. OpenSSL failures throw CryptographicError.
  static std::string BuildPlainCsrPem(std::span<const std::uint8_t> subject_name_der, const IAgentRsaSigner& signer);
};

}  // namespace Varnel::Agent::Keys

#endif  // VARNEL_AGENT_KEYS_SIGNER_CSR_BUILDER_H_
