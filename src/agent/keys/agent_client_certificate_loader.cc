/*
 * Loads the agent's TLS client certificate together with its private key from the identity files,
 * and picks the route from the key path. A PEM key file goes to the platform PEM loader. A
 * key-reference path is read and then rejected as unsupported. Any other path is treated as the
 * sealed identity held by a key store: the store is chosen from the configured custody, its
 * signer's public key is compared with the certificate's, and the signer's native key is attached
 * to the certificate. The Try* checks run the same routes and turn failures into a boolean plus an
 * operator text.
 */
#include "agent/keys/agent_client_certificate_loader.h"

#include <sys/stat.h>

#include "agent/keys/agent_private_key_store_factory.h"
#include "agent/keys/software_rsa_signer.h"
#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/crypto/crypto_error.h"
#include "shared/crypto/platform_ca_pem_loader.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_key_custody_resolver.h"
#include "shared/keys/agent_private_key_reference_file.h"
#include "shared/keys/key_file_writer.h"
#include "shared/base/ascii_text.h"
#include "shared/keys/reserved_key_labels.h"

namespace Varnel::Agent::Keys {
namespace {

using Shared::Configuration::AgentIdentityPathResolver;
using Shared::Configuration::ClientConfig;
using Shared::Crypto::CryptographicError;
using Shared::Crypto::X509Certificate;
using Shared::Diagnostics::InvalidStateError;
using Shared::Keys::AgentKeyCustodyKind;
using Shared::Keys::AgentPrivateKeyReference;

// True only for a non-empty path that stat reports as a regular file; a directory, a missing path
// or a stat failure all give false, which lets the binding check return false without an error
// text.
bool FileExists(std::string_view path) {
  struct stat st {};
  return !path.empty() && ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The first certificate block of the file, or the whole text when it holds
// none, parsed from PEM.
X509Certificate ReadLeafCertificate(std::string_view cert_path) {
  // The file is turned into text byte for byte. When no certificate block is found, the full text
  // is handed to FromPem so that it fails there with its own error.
  const std::vector<std::uint8_t> bytes = Shared::Keys::KeyFileWriter::ReadAll(std::string(cert_path));
  const std::string text(bytes.begin(), bytes.end());
  const std::vector<std::string> blocks = AgentClientCertificateLoader::ExtractPemCertificateBlocks(text);
  return X509Certificate::FromPem(blocks.empty() ? text : blocks.front());
}

X509Certificate LoadSoftwareSealedClientLeafCertificate(const ClientConfig& config, std::string_view cert_path,
                                                        const AgentKeyStoreHost& host) {
  // The identity sealed on disk: under the machine key, or (custody
  // tpm_wrapped_disk) under a data key the TPM seals, which needs no install
  // secret.
  const AgentPrivateKeyReference reference = AgentClientCertificateLoader::SealedIdentityReference(config);
  // Only SoftwareSealed custody needs the install secret; TpmWrappedDisk skips this check. Because
  // the check runs before the certificate is read, a missing secret is reported ahead of any
  // certificate or custody problem.
  if (reference.Storage == AgentKeyCustodyKind::SoftwareSealed &&
      !host.Identity.IsInstallSecretAvailable(AgentIdentityPathResolver::ResolveInstallSecretPath(config))) {
    throw InvalidStateError(std::string(AgentClientCertificateLoader::kInstallSecretUnavailable));
  }
  const X509Certificate certificate = ReadLeafCertificate(cert_path);
  // The tier the factory resolves for this host must equal the reference's storage. For example, a
  // config resolving to TpmWrappedDisk on a host whose factory picks another tier is rejected with
  // kNotPemOrSealed instead of being opened through a different store.
  if (AgentPrivateKeyStoreFactory::ResolveCustodyTier(config, host) != reference.Storage) {
    throw InvalidStateError(std::string(AgentClientCertificateLoader::kNotPemOrSealed));
  }
  std::unique_ptr<IAgentPrivateKeyStore> store =
      AgentPrivateKeyStoreFactory::CreateForCustody(config, nullptr, reference.Storage, host);
  std::unique_ptr<IAgentRsaSigner> signer = store->CreateRsaSigner(reference);
  // Only the signer is used from here on, so the store is destroyed before the key comparison.
  store.reset();
  // The comparison runs before the type check, so a certificate issued for another key fails with
  // kPublicKeyMismatch whatever the signer's type.
  AgentClientCertificateLoader::VerifyPublicKeyMatch(certificate, *signer);
  // Only a SoftwareRsaSigner exposes a native key that can be attached to the certificate; any
  // other signer type ends in kNotPemOrSealed.
  const auto* software_signer = dynamic_cast<const SoftwareRsaSigner*>(signer.get());
  if (software_signer == nullptr) throw InvalidStateError(std::string(AgentClientCertificateLoader::kNotPemOrSealed));
  return certificate.WithPrivateKey(software_signer->NativeKey());
}

X509Certificate LoadByKeyFileKind(const ClientConfig& config, std::string_view cert_path, std::string_view key_path,
                                  const AgentKeyStoreHost& host) {
  // The PEM check on the key file decides the route. On the sealed route the reference is built
  // from the config, so key_path itself is never opened there.
  if (AgentPrivateKeyReference::LooksLikePemPrivateKeyFile(key_path)) {
    return Shared::Crypto::PlatformCaPemLoader::LoadClientLeafCertificate(std::string(cert_path),
                                                                         std::string(key_path));
  }
  return LoadSoftwareSealedClientLeafCertificate(config, cert_path, host);
}

}  // namespace

// Starts from the software-sealed reference and changes only its storage, so the label and the
// identity flag are the same under both custodies.
AgentPrivateKeyReference AgentClientCertificateLoader::SealedIdentityReference(const ClientConfig& config) {
  AgentPrivateKeyReference reference = SoftwareSealedIdentityReference();
  if (Shared::Keys::AgentKeyCustodyResolver::ResolveGlobal(config) == AgentKeyCustodyKind::TpmWrappedDisk) {
    reference.Storage = AgentKeyCustodyKind::TpmWrappedDisk;
  }
  return reference;
}

AgentPrivateKeyReference AgentClientCertificateLoader::SoftwareSealedIdentityReference() {
  AgentPrivateKeyReference reference;
  reference.Storage = AgentKeyCustodyKind::SoftwareSealed;
  reference.ObjectLabel = std::string(Shared::Keys::ReservedKeyLabels::kIdentityLabel);
  reference.IsIdentityKey = true;
  return reference;
}

X509Certificate AgentClientCertificateLoader::LoadClientLeafCertificate(const ClientConfig& config,
                                                                        std::string_view client_cert_path,
                                                                        std::string_view client_key_path,
                                                                        AgentIdentityCertificateLoadPurpose /*purpose*/,
                                                                        const AgentKeyStoreHost& host) {
  // Blank paths are rejected before any file or key store is touched.
  if (Shared::Base::IsBlank(client_cert_path) || Shared::Base::IsBlank(client_key_path)) {
    throw InvalidStateError(std::string(kPathsRequired));
  }
  if (!AgentPrivateKeyReference::IsKeyReferencePath(client_key_path)) {
    return LoadByKeyFileKind(config, client_cert_path, client_key_path, host);
  }
  // A key reference names a TPM-held key; reading it first keeps its own
  // errors (missing file, bad version) in front of the operator.
  Shared::Keys::AgentPrivateKeyReferenceFile::Read(client_key_path);
  throw Shared::Diagnostics::NotSupportedError(std::string(kTpmNotSupported));
}

bool AgentClientCertificateLoader::TryVerifySoftwareSealedIdentityBinding(const ClientConfig& config,
                                                                          std::string_view client_cert_path,
                                                                          std::string_view client_key_path,
                                                                          std::string& error,
                                                                          const AgentKeyStoreHost& host) {
  // Cleared up front so that a stale message never survives a true result or a missing-file false.
  error.clear();
  // Both files must be regular files; otherwise the result is false and error stays empty.
  if (!FileExists(client_cert_path) || !FileExists(client_key_path)) return false;
  try {
    // The loaded certificate is thrown away; only whether loading throws matters.
    LoadByKeyFileKind(config, client_cert_path, client_key_path, host);
    return true;
  } catch (const CryptographicError&) {
    error = std::string(kGenericFailure);
  } catch (const InvalidStateError&) {
    error = std::string(kGenericFailure);
  } catch (const std::exception&) {
  }
  // Reached only after a caught exception; an exception other than the two named types leaves
  // error empty.
  return false;
}

bool AgentClientCertificateLoader::TryVerifyTpmIdentityBinding(const ClientConfig& /*config*/,
                                                               std::string_view /*client_cert_path*/,
                                                               std::string_view client_key_path, std::string& error) {
  error.clear();
  // The reference-path test comes first, so a PEM or sealed key path gets its own sentence without
  // any file being read.
  if (!AgentPrivateKeyReference::IsKeyReferencePath(client_key_path)) {
    error = "Identity key reference is required for TPM storage.";
    return false;
  }
  AgentPrivateKeyReference reference;
  try {
    // Both TryRead's own message and any exception it throws are replaced by kGenericFailure, so
    // every unreadable reference shows the operator the same sentence.
    if (!Shared::Keys::AgentPrivateKeyReferenceFile::TryRead(client_key_path, reference, error)) {
      error = std::string(kGenericFailure);
      return false;
    }
  } catch (const std::exception&) {
    error = std::string(kGenericFailure);
    return false;
  }
  // A readable reference still gives false, with kTpmNotSupported; the parsed reference is not
  // used.
  error = std::string(kTpmNotSupported);
  return false;
}

void AgentClientCertificateLoader::VerifyPublicKeyMatch(const X509Certificate& certificate,
                                                        const IAgentRsaSigner& key) {
  // A byte comparison of the DER SubjectPublicKeyInfo, so any difference in encoding counts as a
  // mismatch.
  if (certificate.PublicKeySpkiDer() != key.PublicKeySpkiDer()) {
    throw CryptographicError(std::string(kPublicKeyMismatch));
  }
}

// Splits on '\n', strips every '\r', and collects the lines from a BEGIN line through the next END
// line. A BEGIN inside an open block restarts it and discards the partial text. Example:
// "junk\r\n-----BEGIN CERTIFICATE-----\r\nAAA\r\n-----END CERTIFICATE-----" yields one block,
// "-----BEGIN CERTIFICATE-----\nAAA\n-----END CERTIFICATE-----\n"; "junk" is skipped because no
// block is open.
std::vector<std::string> AgentClientCertificateLoader::ExtractPemCertificateBlocks(std::string_view pem_text) {
  std::vector<std::string> blocks;
  std::string current;
  bool in_block = false;
  std::string_view rest = pem_text;
  while (true) {
    const std::size_t end = rest.find('\n');
    std::string line(rest.substr(0, end));
    std::erase(line, '\r');
    if (Shared::Base::ContainsIgnoreCase(line, "BEGIN CERTIFICATE")) {
      current = line + "\n";
      in_block = true;
    } else if (in_block) {
      current += line;
      current.push_back('\n');
      if (Shared::Base::ContainsIgnoreCase(line, "END CERTIFICATE")) {
        blocks.push_back(std::move(current));
        current.clear();
        in_block = false;
      }
    }
    // The last line is processed even without a trailing newline before the loop stops. A text
    // ending in '\n' leaves a final empty line, which is ignored unless a block is open.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return blocks;
}

}  // namespace Varnel::Agent::Keys
