// Turns the identity files on disk (the client certificate and its key file)
// into one certificate that carries its private key, ready to be presented as
// the TLS client certificate: a PEM key file, or the software-sealed identity
// key. Also the identity-binding checks enrollment uses.
//
// TPM-held keys (a ".keyref" key path) come with the PKCS#11 support; until
// then they fail with NotSupportedError (the binding check reports false).
// Static; any thread. The software-sealed path takes no lock.
#ifndef VARNEL_AGENT_KEYS_AGENT_CLIENT_CERTIFICATE_LOADER_H_
#define VARNEL_AGENT_KEYS_AGENT_CLIENT_CERTIFICATE_LOADER_H_

#include <string>
#include <string_view>
#include <vector>

#include "agent/keys/agent_key_store_host.h"
#include "agent/keys/i_agent_rsa_signer.h"
#include "shared/configuration/client_config.h"
#include "shared/crypto/x509_certificate.h"
#include "shared/keys/agent_private_key_reference.h"

namespace Varnel::Agent::Keys {

enum class AgentIdentityCertificateLoadPurpose {
  StartupValidation = 0,
  MutualTlsRuntime = 1,
};

class AgentClientCertificateLoader {
 public:
  static constexpr std::string_view kPathsRequired = "Agent identity certificate and key paths are required.";
  static constexpr std::string_view kInstallSecretUnavailable =
      "Install secret is not available for software-sealed identity. Ensure agent-identity.secret is installed or set "
      "VARNEL_AGENT_IDENTITY_SECRET.";
  static constexpr std::string_view kNotPemOrSealed =
      "Agent identity key is not a PEM file or software-sealed blob. Re-run enroll with a valid enrollment token.";
  static constexpr std::string_view kPublicKeyMismatch =
      "Agent identity certificate public key does not match the TPM PKCS#11 private key.";
  static constexpr std::string_view kGenericFailure =
      "The operation could not be completed. Try again or contact support.";
  static constexpr std::string_view kTpmNotSupported =
      "TPM-held identity keys are not supported by this build of the agent. Re-run enroll with --key-custody "
      "software_sealed.";

  // The certificate joined with its private key. Blank paths:
  // InvalidStateError kPathsRequired. A PEM key file goes through
  // PlatformCaPemLoader; any other non-".keyref" path is the software-sealed
  // identity (the path itself is not read). Errors pass through as operator
  // sentences.
  static Shared::Crypto::X509Certificate LoadClientLeafCertificate(
      const Shared::Configuration::ClientConfig& config, std::string_view client_cert_path,
      std::string_view client_key_path, AgentIdentityCertificateLoadPurpose purpose,
      const AgentKeyStoreHost& host = AgentKeyStoreHost::System());

  // Whether the files form a usable PEM or software-sealed identity. Missing
  // file: false, no text. Cryptographic or invalid-state failure: false with
  // kGenericFailure. Other failures: false, no text.
  static bool TryVerifySoftwareSealedIdentityBinding(const Shared::Configuration::ClientConfig& config,
                                                     std::string_view client_cert_path, std::string_view client_key_path,
                                                     std::string& error,
                                                     const AgentKeyStoreHost& host = AgentKeyStoreHost::System());

  // The TPM identity check. A key path that is not a ".keyref": false,
  // "Identity key reference is required for TPM storage."; an unreadable
  // reference: false, kGenericFailure; otherwise (no TPM support yet): false,
  // kTpmNotSupported.
  static bool TryVerifyTpmIdentityBinding(const Shared::Configuration::ClientConfig& config,
                                          std::string_view client_cert_path, std::string_view client_key_path,
                                          std::string& error);

  // CryptographicError kPublicKeyMismatch unless the certificate's
  // SubjectPublicKeyInfo equals the signer's byte for byte.
  static void VerifyPublicKeyMatch(const Shared::Crypto::X509Certificate& certificate, const IAgentRsaSigner& key);

  // The "BEGIN CERTIFICATE" ... "END CERTIFICATE" blocks of the text (CR
  // removed, any case, each line followed by "\n"); an unterminated block is
  // dropped.
  static std::vector<std::string> ExtractPemCertificateBlocks(std::string_view pem_text);

  // The software-sealed identity reference built in memory: storage
  // SoftwareSealed, object label "agent-identity", identity flag set.
  static Shared::Keys::AgentPrivateKeyReference SoftwareSealedIdentityReference();
  // The sealed identity key of the agent-wide custody: TPM-wrapped
  // ("agent.tpmwrap.*") under tpm_wrapped_disk, else software-sealed.
  static Shared::Keys::AgentPrivateKeyReference SealedIdentityReference(const Shared::Configuration::ClientConfig& config);
};

}  // namespace Varnel::Agent::Keys

#endif  // VARNEL_AGENT_KEYS_AGENT_CLIENT_CERTIFICATE_LOADER_H_
