/*
 * Decides whether the configured identity directory holds a client identity that can be used now.
 * Both "agent.crt" and the key file must be regular files. The key must then be bound to the
 * certificate: through the TPM check when the agent-wide custody resolves to TPM, and through the
 * software-sealed check under any other custody. CertificatePath and KeyPath expose the two paths
 * the check reads, so callers can report or inspect the same files.
 */
#include "agent/identity/agent_tpm_identity_probe.h"

#include <filesystem>
#include <system_error>

#include "agent/http/agent_varnel_http_client.h"
#include "agent/keys/agent_client_certificate_loader.h"
#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/keys/agent_key_custody_resolver.h"
#include "shared/keys/agent_private_key_reference.h"
#include "shared/keys/agent_private_key_reference_file.h"

namespace Varnel::Agent::Identity {
namespace {

namespace fs = std::filesystem;
using Shared::Keys::AgentKeyCustodyKind;
using Shared::Keys::AgentKeyCustodyResolver;

// The error_code overload turns filesystem errors such as a missing file or a denied directory
// into a plain false, so the probe answers "not usable" instead of throwing.
bool IsFile(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

}  // namespace

std::string AgentTpmIdentityProbe::CertificatePath(const Shared::Configuration::ClientConfig& config) {
  return (fs::path(Shared::Configuration::AgentIdentityPathResolver::ResolveIdentityPath(config)) / "agent.crt")
      .string();
}

// The key path comes from the HTTP client's resolver rather than being built here, so its name
// follows whatever that resolver picks for the configuration.
std::string AgentTpmIdentityProbe::KeyPath(const Shared::Configuration::ClientConfig& config) {
  return Http::AgentVarnelHttpClient::ResolveIdentityKeyPath(config);
}

bool AgentTpmIdentityProbe::IsClientIdentityUsable(const Shared::Configuration::ClientConfig& config,
                                                   const Keys::AgentKeyStoreHost& host) {
  const std::string cert_path = CertificatePath(config);
  const std::string key_path = KeyPath(config);
  // A missing certificate or key returns before any custody resolution, key store or TPM is
  // touched.
  if (!IsFile(cert_path) || !IsFile(key_path)) return false;
  // The binding checks write a reason here, but it is discarded; the probe only answers yes or no.
  std::string error;
  // Under TPM custody three checks run in order, and && stops at the first failure: the key path
  // must be a key-reference path, the reference file must parse, and the TPM binding must verify.
  if (AgentKeyCustodyResolver::ResolveGlobal(config) == AgentKeyCustodyKind::Tpm) {
    Shared::Keys::AgentPrivateKeyReference reference;
    return Shared::Keys::AgentPrivateKeyReference::IsKeyReferencePath(key_path) &&
           Shared::Keys::AgentPrivateKeyReferenceFile::TryRead(key_path, reference, error) &&
           Keys::AgentClientCertificateLoader::TryVerifyTpmIdentityBinding(config, cert_path, key_path, error);
  }
  // Every other custody uses the software-sealed binding check, which is the only branch that uses
  // the supplied key store host.
  return Keys::AgentClientCertificateLoader::TryVerifySoftwareSealedIdentityBinding(config, cert_path, key_path, error,
                                                                                   host);
}

}  // namespace Varnel::Agent::Identity
