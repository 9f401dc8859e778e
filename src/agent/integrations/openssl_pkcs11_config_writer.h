// Writes "openssl-pkcs11.conf" beside a certificate whose private key stays
// in the TPM: a six-line text that tells a web server set up for TPM keys
// which PKCS#11 module, key URI, certificate and chain to use.
//
// Stateless; any thread. The text has no byte-order mark, lines are joined
// by "\n" and there is no line feed after the last line.
#ifndef VARNEL_AGENT_INTEGRATIONS_OPENSSL_PKCS11_CONFIG_WRITER_H_
#define VARNEL_AGENT_INTEGRATIONS_OPENSSL_PKCS11_CONFIG_WRITER_H_

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "shared/keys/agent_private_key_reference.h"

namespace Varnel::Agent::Integrations {

class OpenSslPkcs11ConfigWriter {
 public:
  static constexpr std::string_view kFileName = "openssl-pkcs11.conf";
  static constexpr std::string_view kQuorlenIntegrationName = "NGINX/HAProxy Quorlen";
  // Owner read and write only.
  static constexpr unsigned kFileMode = 0600;

  // The six lines. `module_path` is the PKCS#11 module the configuration
  // resolves to; the key URI comes from the deploy key reference.
  static std::string BuildSnippet(std::string_view module_path, const std::filesystem::path& certificate_pem_path,
                                  const std::filesystem::path& full_chain_pem_path,
                                  const Shared::Keys::AgentPrivateKeyReference& key_reference,
                                  std::string_view integration_name);

  // Builds the text and replaces `output_path` with it atomically, mode 0600
  // (creating the parent directory). Throws IoError, or CanceledError when
  // `stop` is set.
  static void WriteAsync(const std::filesystem::path& output_path, std::string_view module_path,
                         const std::filesystem::path& certificate_pem_path,
                         const std::filesystem::path& full_chain_pem_path,
                         const Shared::Keys::AgentPrivateKeyReference& key_reference,
                         std::string_view integration_name, std::stop_token stop);
};

}  // namespace Varnel::Agent::Integrations

#endif  // VARNEL_AGENT_INTEGRATIONS_OPENSSL_PKCS11_CONFIG_WRITER_H_
