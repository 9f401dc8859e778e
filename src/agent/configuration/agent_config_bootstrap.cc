/*
 * Turns agent.conf's path into a validated ClientConfig in one ordered pass: the path and file,
 * the loaded model with its directories made absolute, the HTTPS server URL, the key custody, the
 * identity certificate and key files, a trial load of both, and last the CA trust file. Each step
 * throws InvalidStateError before the next runs, so a caller only ever sees the first problem.
 * RecordFallbackCustody is reached only from the custody step and writes the fallback into
 * agent.conf, so on later passes KeyCustody is no longer blank and the fallback condition does not
 * hold again.
 */
#include "agent/configuration/agent_config_bootstrap.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "agent/configuration/agent_config_custody_recorder.h"
#include "shared/base/ascii_text.h"
#include "agent/keys/agent_client_certificate_loader.h"
#include "agent/keys/agent_private_key_store_factory.h"
#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/configuration/client_config_enrollment_patcher.h"
#include "shared/configuration/configured_path_resolver.h"
#include "shared/crypto/platform_ca_pem_loader.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_key_custody_resolver.h"
#include "shared/keys/agent_private_key_reference_file.h"

namespace Varnel::Agent::Configuration {
namespace {

namespace fs = std::filesystem;
using Shared::Configuration::AgentIdentityPathResolver;
using Shared::Configuration::ClientConfig;
using Shared::Configuration::ClientConfigEnrollmentPatcher;
using Shared::Configuration::ConfiguredPathResolver;
using Shared::Diagnostics::InvalidStateError;
using Shared::Keys::AgentKeyCustodyKind;
using Shared::Keys::AgentKeyCustodyResolver;

// Appended to each missing-file sentence; it starts with the period that closes that sentence.
constexpr std::string_view kEnrollHint = ". Run 'varnel-agent help enroll' to enroll this agent.";

}  // namespace

AgentConfigBootstrap::AgentConfigBootstrap(AgentConfigurationHost host) : host_(std::move(host)) {}

void AgentConfigBootstrap::ResolveConfiguredPaths(ClientConfig& config, std::string_view resolved_config_path,
                                                  const Shared::Configuration::IHostDirectories& directories) {
  // Pointers let one loop rewrite the three fields in place; a blank field is skipped and stays
  // blank.
  for (std::string* field : {&config.IdentityPath, &config.CertificateStoragePath, &config.TpmPkcs11Store}) {
    if (!Shared::Base::IsBlank(*field)) *field = ConfiguredPathResolver::Resolve(*field, resolved_config_path, directories);
  }
}

bool AgentConfigBootstrap::IsHttpsServerUrl(std::string_view server_url) {
  return server_url.size() >= 8 && Shared::Base::StartsWithIgnoreCase(server_url.substr(0, 5), "https") &&
         server_url.substr(5, 3) == "://";
}

ClientConfig AgentConfigBootstrap::ValidateAndLoad(std::string_view config_path) const {
  if (Shared::Base::IsBlank(config_path)) throw InvalidStateError("Config path is required.");
  // The resolved path is used for the file check, the error text and the path resolution below, so
  // all of them agree.
  const std::string resolved = host_.PathResolver().Resolve(config_path);
  if (!AgentConfigPathResolver::IsFile(resolved)) throw InvalidStateError("Config file not found: " + resolved);

  ClientConfig config = host_.LoadConfig(resolved);
  // Done before the identity directory is derived, so the identity files are looked up at the
  // absolute paths.
  ResolveConfiguredPaths(config, resolved, *host_.directories);

  if (Shared::Base::IsBlank(config.ServerUrl)) throw InvalidStateError("ServerUrl is required in the agent config file.");
  // Checked before any identity file, so a wrong scheme is reported even on a host that has not
  // enrolled.
  if (!IsHttpsServerUrl(config.ServerUrl)) throw InvalidStateError(std::string(kHttpsRequired));

  const fs::path identity_dir(AgentIdentityPathResolver::ResolveIdentityPath(config));
  const fs::path cert_path = identity_dir / "agent.crt";
  const fs::path key_reference_path = identity_dir / "client.keyref";
  // The identity sealed on disk: "agent.tpmwrap.enc" (with its sidecar)
  // under tpm_wrapped_disk, else "agent.key.enc".
  const fs::path sealed_key_path =
      identity_dir / (AgentKeyCustodyResolver::ResolveGlobal(config) == AgentKeyCustodyKind::TpmWrappedDisk
                          ? "agent.tpmwrap.enc"
                          : "agent.key.enc");
  const fs::path trust_path = identity_dir / "varnel-ca.crt";

  // A mutable copy, because the fallback below may change it.
  AgentKeyCustodyKind custody = AgentKeyCustodyResolver::ResolveGlobal(config);
  // An identity already held in the TPM keeps the TPM custody: switching it
  // to a sealed key that was never written would strand the host.
  if (custody == AgentKeyCustodyKind::Tpm && Shared::Base::IsBlank(config.KeyCustody) &&
      !AgentConfigPathResolver::IsFile(key_reference_path) &&
      host_.tpm_device->ProbeTpmDeviceAccess() != Tpm::TpmDeviceAccessKind::Available) {
    // Reached only when agent.conf names no custody, no key reference exists and the TPM does not
    // open; the custody is set in the model and in agent.conf, so the checks below expect the
    // sealed key.
    custody = AgentKeyCustodyKind::SoftwareSealed;
    config.KeyCustody = AgentKeyCustodyResolver::ToConfigValue(custody);
    RecordFallbackCustody(resolved, config);
  }

  // The key handed to the certificate loader: the sealed file, or the key reference under TPM
  // custody.
  fs::path key_path = sealed_key_path;
  if (custody == AgentKeyCustodyKind::Tpm) {
    // A TPM custody that survived the fallback still needs an open device; the device's own
    // description becomes the error.
    if (host_.tpm_device->ProbeTpmDeviceAccess() != Tpm::TpmDeviceAccessKind::Available) {
      throw InvalidStateError(host_.tpm_device->DescribeTpmDeviceAccessFailure());
    }
    key_path = key_reference_path;
  }

  // Required under every custody, and checked before the key so an unenrolled host gets this
  // message first.
  if (!AgentConfigPathResolver::IsFile(cert_path)) {
    throw InvalidStateError("Agent identity certificate not found at " + cert_path.string() + std::string(kEnrollHint));
  }

  if (custody == AgentKeyCustodyKind::Tpm) {
    if (!AgentConfigPathResolver::IsFile(key_reference_path)) {
      throw InvalidStateError("Identity key reference not found at " + key_reference_path.string() +
                              std::string(kEnrollHint));
    }
    // With the mock module the TPM preparation and module check are skipped; the reference file is
    // still read below.
    if (!Keys::AgentPrivateKeyStoreFactory::ShouldUseMockModule(config, host_.key_host)) {
      std::string error;
      if (!host_.tpm_readiness->TryPrepare(config, error)) {
        // An empty error text falls back to the fixed TPM sentence, so the operator always gets
        // one.
        throw InvalidStateError(error.empty() ? std::string(Tpm::kTpmCouldNotStartSentence) : error);
      }
      if (auto missing = host_.tpm_readiness->DescribeMissingModule(config)) throw InvalidStateError(*missing);
    }
    Shared::Keys::AgentPrivateKeyReference reference;
    std::string error;
    if (!Shared::Keys::AgentPrivateKeyReferenceFile::TryRead(key_reference_path.string(), reference, error)) {
      throw InvalidStateError(error.empty() ? "Agent identity key reference is invalid for TPM storage." : error);
    }
  } else if (!AgentConfigPathResolver::IsFile(sealed_key_path)) {
    throw InvalidStateError("Identity sealed key not found at " + sealed_key_path.string() + std::string(kEnrollHint));
  }

  // Loading the certificate with its key is the usability test; the result itself is discarded.
  try {
    (void)Keys::AgentClientCertificateLoader::LoadClientLeafCertificate(
        config, cert_path.string(), key_path.string(), Keys::AgentIdentityCertificateLoadPurpose::StartupValidation,
        host_.key_host);
  } catch (const InvalidStateError&) {
    // A state error already carries an operator sentence and passes through; any other exception
    // is replaced by a custody-specific sentence.
    throw;
  } catch (const std::exception&) {
    if (custody == AgentKeyCustodyKind::Tpm) {
      throw InvalidStateError(
          "TPM client identity is not usable. If you cleared the TPM or PKCS#11 store, remove identity files and "
          "re-run enroll.");
    }
    throw InvalidStateError("Agent identity certificate or key at " + cert_path.string() + " / " + key_path.string() +
                            " is invalid or unreadable.");
  }

  // A present trust file must load; a broken one is not replaced by the bundle fallback below.
  if (AgentConfigPathResolver::IsFile(trust_path)) {
    try {
      (void)Shared::Crypto::PlatformCaPemLoader::LoadTrustCaFromFile(trust_path);
    } catch (const std::exception&) {
      throw InvalidStateError("Platform CA file at " + trust_path.string() + " is invalid or unreadable.");
    }
    return config;
  }

  // Without varnel-ca.crt, a CA block inside the certificate bundle is accepted with a warning,
  // and validation still succeeds.
  if (Shared::Crypto::PlatformCaPemLoader::TryLoadTrustCaFromClientBundle(cert_path).has_value()) {
    host_.console.ErrorLine("Warning: trust CA not found at " + trust_path.string() + ". Using legacy CA block from " +
                            cert_path.string() + ". Re-run enroll to write varnel-ca.crt.");
    return config;
  }
  throw InvalidStateError("Platform CA file not found at " + trust_path.string() +
                          ". Run 'varnel-agent help enroll' to obtain varnel-ca.crt.");
}

void AgentConfigBootstrap::RecordFallbackCustody(const std::string& resolved_config_path,
                                                 const ClientConfig& config) const {
  if (Shared::Base::IsBlank(config.IdentityPath) || Shared::Base::IsBlank(config.CertificateStoragePath)) {
    // Unset paths keep their defaults; only the custody is recorded.
    AgentConfigCustodyRecorder::RecordKeyCustody(resolved_config_path, config.KeyCustody);
    return;
  }
  // Reached with both paths set; they are already absolute from ResolveConfiguredPaths, so
  // agent.conf receives the absolute forms along with ServerUrl and KeyCustody.
  ClientConfigEnrollmentPatcher::Apply(
      resolved_config_path, ClientConfigEnrollmentPatcher::EnrollmentPatch{
                                .ServerUrl = config.ServerUrl,
                                .IdentityPath = config.IdentityPath,
                                .CertificateStoragePath = config.CertificateStoragePath,
                                .KeyCustody = config.KeyCustody,
                            });
}

}  // namespace Varnel::Agent::Configuration
