// Builds a plain PKCS#10 request over the public key of any RSA signer and
// has the signer sign it (SHA-256 with RSA PKCS#1 v1.5), so a request for an
// existing key (identity renewal) works whatever holds the key.
// Stateless; any thread (the signer is used by the calling thread only).
#ifndef VARNEL_AGENT_KEYS_SIGNER_CSR_BUILDER_H_
#define VARNEL_AGENT_KEYS_SIGNER_CSR_BUILDER_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/keys/i_agent_rsa_signer.h"

namespace Varnel::Agent::Keys {

class SignerCsrBuilder {
 public:
  // `subject_name_der` is a DER X.509 Name (for example an identity
  // certificate's subject); empty, or a name without attributes, gives
  // "CN=varnel-agent". No extensions or attributes. "CERTIFICATE REQUEST"
  // PEM. OpenSSL failures throw CryptographicError.
  static std::string BuildPlainCsrPem(std::span<const std::uint8_t> subject_name_der, const IAgentRsaSigner& signer);

  // A request whose subject is the distinguished-name text `subject_dn`
  // (RFC 4514 order) and, when `dns_names` is not empty, one non-critical
  // subject-alternative-name extension with each name as a DNS name, in
  // order. Subject errors as DistinguishedNameText::Parse.
  static std::string BuildCsrPem(std::string_view subject_dn, const std::vector<std::string>& dns_names,
                                 const IAgentRsaSigner& signer);
};

}  // namespace Varnel::Agent::Keys

#endif  // VARNEL_AGENT_KEYS_SIGNER_CSR_BUILDER_H_
