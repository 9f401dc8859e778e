/*
 * Builds the PKCS#11 snippet text from a module path, a key reference and the certificate paths,
 * then writes it to disk after checking the stop token and creating the parent directory.
 * BuildSnippet has no side effects and the tests also call it directly. WriteAsync calls it first,
 * so a stop that arrives while the text is built still prevents any file change.
 */
#include "agent/integrations/openssl_pkcs11_config_writer.h"

#include <system_error>

#include "shared/base/atomic_file_writer.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Integrations {

std::string OpenSslPkcs11ConfigWriter::BuildSnippet(std::string_view module_path,
                                                    const std::filesystem::path& certificate_pem_path,
                                                    const std::filesystem::path& full_chain_pem_path,
                                                    const Shared::Keys::AgentPrivateKeyReference& key_reference,
                                                    std::string_view integration_name) {
  std::string text;
  // The integration name is followed by " Quorlen Mode", so kQuorlenIntegrationName gives "#
  // NGINX/HAProxy Quorlen Quorlen Mode (PKCS#11 private key)".
  text += "# " + std::string(integration_name) + " Quorlen Mode (PKCS#11 private key)\n";
  text += "# Certificate and chain remain on disk; private key stays in TPM.\n";
  text += "openssl.pkcs11.module = " + std::string(module_path) + "\n";
  // The key URI is whatever the reference builds: the tests show a stored URI copied as is, and an
  // empty one replaced by one built from the token and object labels.
  text += "pkcs11.uri = " + key_reference.BuildPkcs11Uri() + "\n";
  text += "ssl.certificate = " + certificate_pem_path.string() + "\n";
  // No "\n" here, so the file ends without a final line feed.
  text += "ssl.chain = " + full_chain_pem_path.string();
  return text;
}

void OpenSslPkcs11ConfigWriter::WriteAsync(const std::filesystem::path& output_path, std::string_view module_path,
                                           const std::filesystem::path& certificate_pem_path,
                                           const std::filesystem::path& full_chain_pem_path,
                                           const Shared::Keys::AgentPrivateKeyReference& key_reference,
                                           std::string_view integration_name, std::stop_token stop) {
  std::string text =
      BuildSnippet(module_path, certificate_pem_path, full_chain_pem_path, key_reference, integration_name);
  if (stop.stop_requested()) {
    throw Shared::Diagnostics::CanceledError("The PKCS#11 snippet was not written because the agent is stopping.");
  }
  // A bare file name such as "s.conf" has no parent, so nothing is created; a directory that
  // already exists is not an error for create_directories.
  if (output_path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(output_path.parent_path(), error);
    if (error) {
      throw Shared::Diagnostics::IoError("Could not create the directory " + output_path.parent_path().string() +
                                         ": " + error.message() + ".");
    }
  }
  // Replaced as a whole through a private temporary file, so a reader never
  // sees half a snippet and a link planted at the name is replaced, not
  // followed.
  Shared::Base::WriteFileAtomically(output_path, text, kFileMode);
}

}  // namespace Varnel::Agent::Integrations
