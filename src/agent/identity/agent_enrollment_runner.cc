/*
 * Runs one enrollment end to end and returns the process exit code. It resolves the plan, may skip
 * when a usable identity exists, and validates server and token. Then it generates and stages a
 * key and CSR for the chosen custody, posts the enroll request and checks that the returned
 * certificate belongs to the new key. Only after that does it promote the key, write the identity
 * files with a rollback on failure, prove the TPM key when one is used, and patch agent.conf.
 * Staged key, rollback and file order together keep the earlier identity intact until the new
 * certificate is written.
 */
#include "agent/identity/agent_enrollment_runner.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include "agent/configuration/agent_config_bootstrap.h"
#include "shared/base/ascii_text.h"
#include "agent/http/agent_varnel_http_client.h"
#include "agent/identity/agent_enrollment_diagnostics.h"
#include "agent/identity/agent_enrollment_formats.h"
#include "agent/identity/agent_enrollment_options.h"
#include "agent/identity/agent_enrollment_plan.h"
#include "agent/identity/identity_key_rollback.h"
#include "agent/keys/agent_client_certificate_loader.h"
#include "agent/keys/agent_private_key_store_factory.h"
#include "agent/http/agent_http_contracts.h"
#include "agent/json/agent_json_context.h"
#include "agent/keys/tpm/tpm_pkcs11_availability.h"
#include "shared/keys/agent_key_custody_resolver.h"
#include "shared/api/varnel_api_routes.h"
#include "shared/configuration/agent_identity_meta.h"
#include "shared/configuration/client_config_enrollment_patcher.h"
#include "shared/crypto/platform_ca_crypto.h"
#include "shared/crypto/x509_certificate.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_private_key_reference_file.h"
#include "shared/keys/key_file_writer.h"
#include "shared/keys/software_sealed_key_crypto.h"

namespace Varnel::Agent::Identity {
namespace {

namespace fs = std::filesystem;
using Configuration::CommandConsole;
using Shared::Base::IsBlank;
using Shared::Base::Trim;
using Shared::Configuration::AgentIdentityMeta;
using Shared::Configuration::ClientConfigEnrollmentPatcher;
using Shared::Diagnostics::Error;
using Shared::Diagnostics::ErrorKind;
using Shared::Diagnostics::InvalidStateError;
using Shared::Keys::AgentIdentityCustodyProfileKind;
using Shared::Keys::AgentKeyCustodyKind;
using Shared::Keys::KeyFileWriter;

// File names inside the identity directory, besides the plan's certificate, trust and key files.
constexpr std::string_view kAgentIdFile = "agent-id";
constexpr std::string_view kPublicKeyFile = "identity.pub";
constexpr std::string_view kMetaFile = "identity.meta.json";
constexpr std::string_view kForeignCertificate =
    "Enrollment failed: the server's certificate does not belong to the new identity key. The existing identity files "
    "were left unchanged.";

// True when no answer came in time: the request was cancelled or timed out.
bool IsNoResponse(const Error& error) {
  // Walks the chain of inner errors. A cancel or timeout counts only when every wrapping error
  // above it is an HTTP request error. For example, HttpRequest wrapping Timeout gives true, but
  // Tls wrapping Timeout gives false.
  for (const Error* current = &error; current != nullptr; current = current->Inner()) {
    if (current->Kind() == ErrorKind::kCanceled || current->Kind() == ErrorKind::kTimeout) return true;
    if (current->Kind() != ErrorKind::kHttpRequest) return false;
  }
  return false;
}

// Removes a staged key unless it was promoted.
class StagedKeyGuard {
 public:
  StagedKeyGuard(Keys::IAgentPrivateKeyStore* store, Shared::Keys::AgentPrivateKeyReference reference)
      : store_(store), reference_(std::move(reference)) {}
  // With a null store, either from the start or after Promote, the destructor does nothing.
  // Otherwise it discards the staged key, and any exception is swallowed because a destructor must
  // not throw.
  ~StagedKeyGuard() {
    if (store_ == nullptr) return;
    try {
      store_->DiscardStagedKey(reference_);
    } catch (...) {
      // A staged file that cannot be removed is replaced by the next run.
    }
  }
  StagedKeyGuard(const StagedKeyGuard&) = delete;
  StagedKeyGuard& operator=(const StagedKeyGuard&) = delete;

  // Dereferences store_, so it must only be called on a guard built with a store. Clearing store_
  // afterwards stops the destructor from discarding the promoted key.
  void Promote() {
    store_->PromoteStagedKey(reference_);
    store_ = nullptr;
  }

 private:
  Keys::IAgentPrivateKeyStore* store_;
  Shared::Keys::AgentPrivateKeyReference reference_;
};

}  // namespace

AgentEnrollmentRunner::AgentEnrollmentRunner(Configuration::AgentConfigurationHost host,
                                             EnrollmentClientFactory client_factory, UsageWriter usage)
    : host_(std::move(host)), client_factory_(std::move(client_factory)), usage_(std::move(usage)) {
  // An empty factory is replaced with one that builds the enrollment HTTP client for the given
  // server base.
  if (!client_factory_) {
    client_factory_ = [](std::string_view server_base) {
      return Http::AgentVarnelHttpClient::CreateForEnrollment("", server_base);
    };
  }
}

int AgentEnrollmentRunner::RunAsync(std::span<const std::string> args, std::stop_token stop) const {
  const CommandConsole& console = host_.console;
  // Resolve may already print fall-back warnings, and it throws on an invalid --key-custody.
  AgentEnrollmentPlan plan = AgentEnrollmentPlan::Resolve(AgentEnrollmentOptions::Parse(args), host_);

  // A token given on the command line always enrolls again, even when a usable identity exists.
  if (!plan.TokenGiven) {
    if (const std::optional<std::string> skip = plan.TryDescribeEnrollmentSkip(host_.key_host)) {
      // When skipping, a token still left in an existing agent.conf is removed so that it is not
      // kept around.
      if (plan.Loaded && !IsBlank(plan.Loaded->EnrollmentToken) && plan.ConfigExists) {
        ClientConfigEnrollmentPatcher::RemoveEnrollmentToken(plan.ConfigPath);
      }
      console.OutLine(*skip);
      return 0;
    }
  }

  // A blank token or an empty server base prints the missing-options message, a blank line and the
  // usage, then ends with 1.
  if (plan.ServerBase.empty() || IsBlank(plan.Token)) {
    console.ErrorLine(kMissingOptions);
    console.ErrorLine("");
    if (usage_) usage_(console);
    return 1;
  }
  // The one-time token never travels in the clear.
  if (!Configuration::AgentConfigBootstrap::IsHttpsServerUrl(plan.ServerBase)) {
    console.ErrorLine(Configuration::AgentConfigBootstrap::kHttpsRequired);
    return 1;
  }

  // Both directories exist before any key is generated or any file is written.
  KeyFileWriter::CreatePrivateDirectories(plan.IdentityDir);
  KeyFileWriter::CreatePrivateDirectories(plan.StorageDir);

  // Key and certificate signing request, staged beside the working identity.
  std::unique_ptr<Keys::IAgentPrivateKeyStore> store;
  std::optional<Shared::Keys::AgentKeyGenerationResult> generated;
  // Stays SoftwareSealed unless TPM generation succeeds. The wrapped-disk custody is also sent
  // with this profile.
  AgentIdentityCustodyProfileKind profile = AgentIdentityCustodyProfileKind::SoftwareSealed;
  if (plan.Custody == AgentKeyCustodyKind::Tpm) {
    std::string failure;
    if (TryGenerateTpmEnrollmentCsr(plan, store, generated, failure)) {
      profile = AgentIdentityCustodyProfileKind::TpmBacked;
    } else if (!plan.TryFallBackToSoftwareSealedIdentity(console, failure)) {
      return 1;
    }
  }
  if (plan.Custody == AgentKeyCustodyKind::TpmWrappedDisk) {
    // Sealed on disk under a data key the TPM seals; a TPM that cannot seal
    // ends the enrollment (this custody is never downgraded).
    try {
      store = Keys::AgentPrivateKeyStoreFactory::CreateForCustody(plan.Working, nullptr, plan.Custody, host_.key_host);
      generated = store->GenerateEnrollmentKey(kSubject, plan.KeyFile.string());
    } catch (const Shared::Diagnostics::Error& failure) {
      // Only these three kinds end the run with a message. Any other error propagates to the
      // caller.
      if (failure.Kind() != ErrorKind::kInvalidState && failure.Kind() != ErrorKind::kNotSupported &&
          failure.Kind() != ErrorKind::kPkcs11) {
        throw;
      }
      console.ErrorLine(failure.Kind() == ErrorKind::kPkcs11
                            ? Tpm::TpmPkcs11Availability::DescribePkcs11Failure(failure)
                            : failure.Message());
      return 1;
    }
  } else if (plan.Custody != AgentKeyCustodyKind::Tpm) {
    store = Keys::AgentPrivateKeyStoreFactory::CreateForCustody(plan.Working, nullptr,
                                                               AgentKeyCustodyKind::SoftwareSealed, host_.key_host);
    generated = store->GenerateEnrollmentKey(kSubject, plan.KeyFile.string());
  }
  // `generated` is set on every path that reaches this line: TPM success, wrapped disk, or sealed.
  // Until Promote, any early return discards the staged key.
  StagedKeyGuard staged(store.get(), generated->Reference());

  // Send.
  const std::string key_fingerprint = Shared::Crypto::PlatformCaCrypto::ComputePublicKeyFingerprintSha256FromCsr(
      AgentEnrollmentFormats::ParseCsrDer(generated->CsrPem()));
  const Http::AgentEnrollRequest enroll_request{
      .Token = plan.Token,
      .CsrPem = generated->CsrPem(),
      .CustodyProfile = profile,
      .PublicKeyFingerprintSha256 = key_fingerprint,
      .NodeFingerprint = AgentEnrollmentFormats::ComputeNodeFingerprint(
          [this] { return host_.key_host.Identity.ReadMachineId(); }),
  };
  Shared::Http::HttpRequest request;
  request.method = "POST";
  request.url = plan.ServerBase + Shared::Api::VarnelApiRoutes::Route(Shared::Api::VarnelApiRoutes::kEnroll);
  request.body = Json::AgentJsonContext::Serialize(enroll_request);
  request.content_type = std::string(Json::AgentJsonContext::kContentType);

  Shared::Http::HttpResponse response;
  try {
    std::unique_ptr<Shared::Http::IHttpClient> client = client_factory_(plan.ServerBase);
    response = client->Send(request, stop);
  } catch (const Error& error) {
    // Cancellation is checked first, so a stopped run reports cancelled whatever error kind the
    // send produced.
    if (stop.stop_requested()) {
      console.ErrorLine(kCancelled);
      return 1;
    }
    if (IsNoResponse(error)) {
      console.ErrorLine(kNoResponse);
      return 1;
    }
    // Other connection and TLS failures get a description. Errors of any other kind propagate.
    if (error.Kind() == ErrorKind::kHttpRequest || error.Kind() == ErrorKind::kTls) {
      console.ErrorLine(AgentEnrollmentDiagnostics::DescribeConnectionFailure(plan.ServerBase, error));
      return 1;
    }
    throw;
  }
  if (!response.IsSuccess()) {
    const std::optional<std::string> message = AgentEnrollmentFormats::TryReadApiErrorFromBody(response.body);
    // The server's own message is preferred. Otherwise the HTTP status goes into a generic hint.
    console.ErrorLine(message.value_or("Enrollment failed (HTTP " + std::to_string(response.status) +
                                       "). Check the token and server URL, or contact your administrator."));
    return 1;
  }

  // The answer must carry a certificate for the new key before anything of
  // the working identity is replaced.
  const AgentEnrollResponse answer = AgentEnrollmentFormats::ParseEnrollResponse(response.body);
  // The certificate is trimmed so that exactly one "\n" is appended when it is written.
  const std::string certificate_pem(Trim(answer.ClientCertificatePem));
  const Shared::Crypto::X509Certificate certificate = Shared::Crypto::X509Certificate::FromPem(certificate_pem);
  const std::vector<std::uint8_t> spki = certificate.PublicKeySpkiDer();
  // A certificate for another key ends the run here. Nothing has been promoted yet, so the guard
  // discards the staged key and the existing files stay as they are.
  if (AgentEnrollmentFormats::Sha256Hex(spki) != key_fingerprint) {
    console.ErrorLine(kForeignCertificate);
    return 1;
  }
  // A TPM key needs either an object label or a PKCS#11 URI to be found again later.
  if (plan.Custody == AgentKeyCustodyKind::Tpm && generated->Reference().ObjectLabel.empty() &&
      generated->Reference().Pkcs11Uri.empty()) {
    console.ErrorLine("Enrollment succeeded but the TPM identity key reference was missing.");
    return 1;
  }
  std::optional<std::string> client_id = answer.ClientId;
  // Falls back to the client id carried in the certificate when the answer had no GUID.
  if (!client_id) client_id = Shared::Crypto::PlatformCaCrypto::TryGetClientIdFromCertificate(certificate);

  // Switch: the new key first, then each file by temporary file and rename,
  // agent.crt last; a failure before agent.crt was replaced gives the old
  // certificate its key back.
  const IdentityKeyRollback rollback(plan.KeyFile, plan.CertificateFile);
  staged.Promote();
  try {
    WriteIdentityFiles(plan, certificate_pem, std::string(Trim(answer.CaChainPem)), client_id, spki, profile,
                       generated->Reference());
  } catch (...) {
    rollback.Restore();
    throw;
  }
  // Releases the key store once the key is promoted and the files are written, before the TPM load
  // check.
  store.reset();

  // A failure here returns 1 even though the identity files are already written.
  if (plan.Custody == AgentKeyCustodyKind::Tpm) {
    // Proves that the key in the TPM belongs to the certificate.
    try {
      (void)Keys::AgentClientCertificateLoader::LoadClientLeafCertificate(
          plan.Working, plan.CertificateFile.string(), plan.KeyFile.string(),
          Keys::AgentIdentityCertificateLoadPurpose::StartupValidation, host_.key_host);
    } catch (const InvalidStateError& error) {
      console.ErrorLine(error.Message());
      return 1;
    }
  }

  console.OutLine("Wrote identity files under " + plan.IdentityDir + " (agent.crt, varnel-ca.crt, " +
                  plan.KeyFile.filename().string() + ", agent-id, identity.meta.json, identity.pub).");
  // A failed patch ends with 1 after the identity files are in place.
  if (plan.PatchConfig && !TryPatchAgentConfig(plan)) return 1;
  console.OutLine("Enrollment completed successfully.");
  return 0;
}

bool AgentEnrollmentRunner::TryGenerateTpmEnrollmentCsr(const AgentEnrollmentPlan& plan,
                                                        std::unique_ptr<Keys::IAgentPrivateKeyStore>& store,
                                                        std::optional<Shared::Keys::AgentKeyGenerationResult>& generated,
                                                        std::string& failure) const {
  try {
    // TryPrepare fills `failure` itself. An empty reason is replaced with the standard sentence.
    if (!host_.tpm_readiness->TryPrepare(plan.Working, failure)) {
      if (failure.empty()) failure = Tpm::kTpmCouldNotStartSentence;
      return false;
    }
    store = Keys::AgentPrivateKeyStoreFactory::CreateForCustody(plan.Working, nullptr, AgentKeyCustodyKind::Tpm,
                                                               host_.key_host);
    generated = store->GenerateEnrollmentKey(kSubject, plan.KeyFile.string());
    return true;
  } catch (const std::exception& error) {
    failure = AgentEnrollmentDiagnostics::DescribeTpmKeyFailure(error);
  }
  generated.reset();
  store.reset();
  return false;
}

void AgentEnrollmentRunner::WriteIdentityFiles(const AgentEnrollmentPlan& plan, const std::string& certificate_pem,
                                               const std::string& trust_pem,
                                               const std::optional<std::string>& client_id,
                                               std::span<const std::uint8_t> spki,
                                               AgentIdentityCustodyProfileKind profile,
                                               const Shared::Keys::AgentPrivateKeyReference& reference) const {
  const fs::path dir(plan.IdentityDir);
  // Trust chain first, agent.crt last. Each write goes through WriteAtomically, so no file is left
  // half-written.
  KeyFileWriter::WriteAtomically(plan.TrustFile, trust_pem + "\n");
  if (client_id) {
    KeyFileWriter::WriteAtomically(dir / kAgentIdFile, *client_id + "\n");
  } else {
    // An agent id left from an earlier identity would name the wrong agent.
    std::error_code ignored;
    // The error_code overload makes a missing or undeletable file no failure.
    fs::remove(dir / kAgentIdFile, ignored);
  }
  if (plan.Custody == AgentKeyCustodyKind::Tpm) {
    // Only the TPM custody needs the reference file that names the key inside the TPM.
    Shared::Keys::AgentPrivateKeyReferenceFile::Write(
        Shared::Keys::AgentPrivateKeyReferencePath::Normalize(plan.KeyFile.string()), reference);
  }
  // "\n" is added because ToPem ends without a final line break.
  KeyFileWriter::WriteAtomically(dir / kPublicKeyFile, AgentEnrollmentFormats::ToPem(spki, "PUBLIC KEY") + "\n");
  const AgentIdentityMeta meta = AgentIdentityMeta::ForCustody(
      profile, Shared::Keys::SoftwareSealedKeyCrypto::ComputePublicKeyFingerprintSha256(spki));
  KeyFileWriter::WriteAtomically(dir / kMetaFile, AgentIdentityMeta::Serialize(meta));
  // agent.crt last: with it beside its key the identity counts as usable and
  // start-up drops the token, so every other file must already be in place
  // (a process killed earlier leaves a host that enrolls again).
  KeyFileWriter::WriteAtomically(plan.CertificateFile, certificate_pem + "\n");
}

bool AgentEnrollmentRunner::TryPatchAgentConfig(const AgentEnrollmentPlan& plan) const {
  const std::string failure = "Enrollment succeeded but agent.conf could not be updated at " + plan.ConfigPath +
                              ". Check permissions and try again.";
  try {
    ClientConfigEnrollmentPatcher::Apply(
        plan.ConfigPath, ClientConfigEnrollmentPatcher::EnrollmentPatch{
                             .ServerUrl = plan.ServerBase,
                             .IdentityPath = plan.IdentityDir,
                             .CertificateStoragePath = plan.StorageDir,
                             .KeyCustody = Shared::Keys::AgentKeyCustodyResolver::ToConfigValue(plan.Custody),
                         });
  } catch (const Error& error) {
    // Only I/O and invalid-state errors become the permission message. Any other error kind is
    // rethrown, while a std::system_error gets the same message.
    if (error.Kind() != ErrorKind::kIo && error.Kind() != ErrorKind::kInvalidState) throw;
    host_.console.ErrorLine(failure);
    return false;
  } catch (const std::system_error&) {
    host_.console.ErrorLine(failure);
    return false;
  }
  // The listed keys match the fields of the patch above.
  host_.console.OutLine("Updated " + plan.ConfigPath +
                        " (ServerUrl, IdentityPath, CertificateStoragePath, KeyCustody; EnrollmentToken removed).");
  return true;
}

}  // namespace Varnel::Agent::Identity
