/*
 * Submits an issuance request whose private key is generated on this host. Core fetches the
 * catalogue detail, merges the manifest and catalogue custody requirements, builds the CSR names
 * and subject, picks an object label, generates the key through the custody candidates, checks
 * strict requirements, stages the key reference and posts the CSR. When the agent-wide custody may
 * use the TPM, the cycle's HTTPS client is released and the shared PKCS#11 module quiesced before
 * generation. Both are restored afterwards on every path, exceptions included. Expected failures
 * come back as a result with a reason, while cancelled sends and unexpected generation errors
 * propagate as exceptions.
 */
#include "agent/sync/client_supplied_issuance_service.h"

#include <memory>

#include "agent/http/agent_http_contracts.h"
#include "agent/json/agent_json_context.h"
#include "agent/keys/agent_private_key_store_factory.h"
#include "agent/keys/client_supplied_key_generation.h"
#include "agent/keys/custody/client_supplied_key_custody_fallback.h"
#include "agent/keys/tpm/tpm_pkcs11_availability.h"
#include "agent/keys/tpm_pkcs11_key_store.h"
#include "agent/sync/certificate_issuer.h"
#include "agent/sync/certificate_manifest_client.h"
#include "agent/sync/certificate_sync_diagnostics.h"
#include "agent/sync/deploy_key_names.h"
#include "agent/sync/staged_certificate_key.h"
#include "agent/sync/sync_urls.h"
#include "shared/api/management_api_errors.h"
#include "shared/api/varnel_api_routes.h"
#include "shared/base/ascii_text.h"
#include "shared/certificate/csr_subject.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_key_custody_resolver.h"
#include "shared/keys/agent_private_key_reference_file.h"

namespace Varnel::Agent::Sync {
namespace {

using Shared::Diagnostics::ErrorKind;
using Shared::Keys::AgentKeyCustodyKind;
using Shared::Keys::CertificateKeyAlgorithmKind;
using Shared::Keys::CertificateKeyCustodyKind;
using Shared::Keys::CertificateKeyCustodyResolution;

// Builds a failed result: success false, the reason, and no request id. The success path at the
// end of Core instead returns true, no reason and the optional request id.
ClientSuppliedIssueResult Failure(std::string reason) { return {false, std::move(reason), std::nullopt}; }

// Renders a storage tier in the resolver's configuration spelling; it is only used in the
// fallback-tier log line.
std::string TierWord(AgentKeyCustodyKind tier) { return Shared::Keys::AgentKeyCustodyResolver::ToConfigValue(tier); }

}  // namespace

// Only references to config and logger are kept, so both must outlive the service; the context is
// moved in and owned.
ClientSuppliedIssuanceService::ClientSuppliedIssuanceService(const Shared::Configuration::ClientConfig& config,
                                                             Shared::Diagnostics::ILogger& logger,
                                                             ClientSuppliedIssuanceContext context)
    : config_(config), logger_(logger), context_(std::move(context)) {}

bool ClientSuppliedIssuanceService::ClientSuppliedIssuanceMayUseTpm(const Shared::Configuration::ClientConfig& config) {
  // This is the agent-wide custody, not the certificate's own requirement, so a certificate
  // needing the TPM under another agent-wide tier does not trigger exclusive use.
  AgentKeyCustodyKind custody = Shared::Keys::AgentKeyCustodyResolver::ResolveGlobal(config);
  return custody == AgentKeyCustodyKind::TpmWrappedDisk || custody == AgentKeyCustodyKind::Tpm;
}

CertificateKeyCustodyKind ClientSuppliedIssuanceService::ResolveEffectiveIssueKeyCustody(
    std::optional<CertificateKeyCustodyKind> manifest, std::optional<CertificateKeyCustodyKind> catalogue) {
  // When both sources are present the merge decides, with the catalogue passed first. For example,
  // TpmRequired from the manifest merged with Either from the catalogue gives TpmRequired, as the
  // rules test expects.
  if (manifest && catalogue) return CertificateKeyCustodyResolution::MergeKeyCustodyRequirements(*catalogue, *manifest);
  if (manifest) return *manifest;
  if (catalogue) return *catalogue;
  // With neither source, the requirement defaults to TpmPreferred.
  return CertificateKeyCustodyKind::TpmPreferred;
}

std::string ClientSuppliedIssuanceService::FormatKeyCustodyRequirement(CertificateKeyCustodyKind requirement) {
  switch (requirement) {
    case CertificateKeyCustodyKind::TpmRequired:
      return "tpm_required";
    case CertificateKeyCustodyKind::TpmPreferred:
      return "tpm_preferred";
    case CertificateKeyCustodyKind::TpmWrappedDisk:
      return "tpm_wrapped_disk";
    case CertificateKeyCustodyKind::SoftwareSealed:
      return "software_sealed";
    // Either and any kind without its own case both format as "either".
    default:
      return "either";
  }
}

std::optional<std::string> ClientSuppliedIssuanceService::TryDescribeStrictKeyCustodyViolation(
    CertificateKeyCustodyKind effective, AgentKeyCustodyKind storage) {
  // TpmRequired is met only by the Tpm object tier. A key that landed in TpmWrappedDisk or
  // SoftwareSealed storage yields this text.
  if (effective == CertificateKeyCustodyKind::TpmRequired && storage != AgentKeyCustodyKind::Tpm) {
    return "TPM required key custody cannot be met: the private key was generated outside the TPM PKCS#11 object "
           "tier. Ensure TPM PKCS#11 has capacity and supports RSA for this certificate, or change catalogue key "
           "custody to tpm_preferred.";
  }
  // TpmWrappedDisk rejects only SoftwareSealed storage; a key in the Tpm object tier passes. Every
  // other requirement yields no violation from this method.
  if (effective == CertificateKeyCustodyKind::TpmWrappedDisk && storage == AgentKeyCustodyKind::SoftwareSealed) {
    return "TPM-wrapped disk key custody cannot be met: the private key was stored in software_sealed storage. Ensure "
           "TPM sealing is available on this host, or change catalogue key custody.";
  }
  return std::nullopt;
}

std::string ClientSuppliedIssuanceService::DescribeNoClientSuppliedCustodyTier(CertificateKeyAlgorithmKind algorithm,
                                                                               CertificateKeyCustodyKind effective) {
  // True when the TPM PKCS#11 object tier can hold this algorithm; the texts below branch on it.
  bool rsa = CertificateKeyCustodyResolution::TpmPkcs11ObjectTierSupportsKeyAlgorithm(algorithm);
  if (effective == CertificateKeyCustodyKind::TpmRequired && !rsa) {
    return "TPM required key custody cannot be met for this key algorithm. ECDSA cannot be stored in the TPM PKCS#11 "
           "object tier; use RSA 2048/4096 or change key custody to tpm_preferred.";
  }
  // When the object tier could hold the algorithm, only the short text is returned. For example,
  // RSA2048 under TpmPreferred gives just this sentence, with no ECDSA advice.
  if (rsa) return "No key custody tier on this host can store the requested key algorithm.";
  return "No key custody tier on this host can store the requested key algorithm. ECDSA requires TPM-wrapped disk or "
         "an install secret for software_sealed fallback.";
}

std::vector<std::string> ClientSuppliedIssuanceService::ResolveDNSNamesForClientCsr(
    std::string_view primary_dns_name, const std::vector<std::string>& catalogue_dns_names) {
  // Catalogue names are returned unchanged and untrimmed. Only the fallback trims: " a.test " with
  // no catalogue names gives {"a.test"}.
  if (!catalogue_dns_names.empty()) return catalogue_dns_names;
  return {std::string(Shared::Base::Trim(primary_dns_name))};
}

bool ClientSuppliedIssuanceService::TryVerifyTpmObjectLabelExists(const Shared::Configuration::ClientCertificateRule* rule,
                                                                  std::string_view object_label,
                                                                  std::string& error) const {
  // Cleared first so that a success leaves error empty.
  error.clear();
  // A blank label fails before any store is opened.
  if (Shared::Base::IsBlank(object_label)) {
    error = std::string(kLabelMissing);
    return false;
  }
  // The TPM store itself answers, whatever the agent-wide custody: a
  // certificate may keep its key in the TPM while the identity lives
  // elsewhere. The new key waits under its staging label until its
  // certificate arrives. The store refuses a missing object or an unusable
  // token with an invalid-state or not-supported error; PKCS#11 errors
  // propagate.
  auto refused = [](const Shared::Diagnostics::Error& failure) {
    // Only these two kinds count as the object being absent or the token unusable; every other
    // error is rethrown by both catches.
    return failure.Kind() == ErrorKind::kInvalidState || failure.Kind() == ErrorKind::kNotSupported;
  };
  try {
    // The store is created for the Tpm tier explicitly, ignoring agent-wide custody. A refused
    // error while creating it lands in the outer catch.
    std::unique_ptr<Keys::IAgentPrivateKeyStore> store =
        Keys::AgentPrivateKeyStoreFactory::CreateForCustody(config_, rule, AgentKeyCustodyKind::Tpm, context_.key_host);
    // The staged label is tried before the bare one, so a key still waiting for its certificate
    // and an already promoted key both count as present. The label is taken by value so it can be
    // moved into the reference.
    for (std::string label : {std::string(object_label) + std::string(Keys::TpmPkcs11KeyStore::kStagingSuffix),
                              std::string(object_label)}) {
      Shared::Keys::AgentPrivateKeyReference reference;
      reference.Storage = AgentKeyCustodyKind::Tpm;
      // The token label comes from the configuration, while the object label varies per try.
      reference.TokenLabel = Shared::Keys::AgentKeyCustodyResolver::ResolveTpmTokenLabel(config_);
      reference.ObjectLabel = std::move(label);
      reference.Algorithm = "rsa_2048";
      try {
        (void)store->CreateRsaSigner(reference);  // the signer goes before its store
        return true;
      } catch (const Shared::Diagnostics::Error& failure) {
        // A refused try moves on to the next label; any other error leaves both loops.
        if (!refused(failure)) throw;
      }
    }
  } catch (const Shared::Diagnostics::Error& failure) {
    if (!refused(failure)) throw;
  }
  // Reached when both labels were refused, or the store itself was refused.
  error = Shared::Keys::AgentPrivateKeyReferenceFile::kGenericFailure;
  return false;
}

ClientSuppliedIssueResult ClientSuppliedIssuanceService::TrySubmitIssueRequestClientSuppliedAsync(
    const IssueSubmission& submission, CertificateKeyAlgorithmKind algorithm, std::stop_token stop) {
  // Runs Core on the calling thread and returns its result directly.
  return Core(submission, algorithm, stop);
}

ClientSuppliedIssueResult ClientSuppliedIssuanceService::Core(const IssueSubmission& submission,
                                                             CertificateKeyAlgorithmKind algorithm,
                                                             std::stop_token stop) {
  // A reference into the submission, so the submission must outlive the call.
  const std::string& domain = submission.PrimaryDNSName;
  const Shared::Configuration::ClientCertificateRule* rule = submission.Rule;

  // 1. Catalogue detail.
  std::vector<std::string> catalogue_names;
  std::optional<CertificateKeyCustodyKind> catalogue_custody;
  // Policy subject defaults from the submission take precedence; the catalogue's defaults only
  // fill in when these are absent.
  std::optional<Shared::Certificate::CsrSubjectDefaults> subject_defaults = submission.PolicySubjectDefaults;
  CertificateDetailFetchResult detail =
      CertificateManifestClient::FetchCertificateDetailAsync(context_.client(), config_.ServerUrl, domain, stop);
  // A failed fetch is not fatal. The names fall back to the primary DNS name and custody to the
  // manifest alone. It is logged only when an HTTP status came back.
  if (detail.Ok && detail.Detail) {
    catalogue_names = detail.Detail->DNSNames;
    catalogue_custody = detail.Detail->KeyCustody;
    if (!subject_defaults) subject_defaults = detail.Detail->CsrSubjectDefaults;
  } else if (detail.StatusCode) {
    logger_.LogInformation(
        "issue: {Domain} could not fetch certificate detail (HTTP {Status}); using primary DNS name for CSR SANs",
        domain, *detail.StatusCode);
  }

  // 2-5. Requirement, names, subject, label.
  CertificateKeyCustodyKind effective = ResolveEffectiveIssueKeyCustody(submission.ManifestKeyCustody, catalogue_custody);
  // The effective requirement is logged before any step that can fail, so every attempt records
  // it.
  logger_.LogInformation("issue: {Domain} effective key custody requirement: {Requirement}", domain,
                         FormatKeyCustodyRequirement(effective));
  std::vector<std::string> dns_names = ResolveDNSNamesForClientCsr(domain, catalogue_names);
  Shared::Certificate::ClientCsrSubjectOptions subject;
  try {
    // Merge reports an invalid subject by throwing ArgumentError, which is turned into a
    // management API error text.
    subject = Shared::Certificate::ClientCsrSubjectOptions::Merge(
        subject_defaults, Shared::Certificate::CsrSubjectDefaults::FromCertificateRule(rule), domain);
  } catch (const Shared::Diagnostics::ArgumentError& failure) {
    logger_.LogWarning("issue: {Domain} CSR subject is invalid ({Reason})", domain, failure.Message());
    return Failure(Shared::Api::ManagementApiErrors::MapArgument(failure.Message()));
  }
  // An empty result means the label is reserved for the agent's own keys. A null key_labels means
  // every name keeps its default label.
  std::optional<std::string> object_label = DeployKeyNames::TryObjectLabel(config_, rule, domain, context_.key_labels);
  if (!object_label) {
    // A label of the agent's own keys is never given to a certificate.
    std::string reason = "The key label of " + domain + " is reserved for the agent's own keys; set another TpmObjectLabel.";
    logger_.LogWarning("issue: {Domain} client-supplied key generation failed ({Reason})", domain, reason);
    return Failure(reason);
  }

  // 6-9. Generation with the module held exclusively.
  bool exclusive = ClientSuppliedIssuanceMayUseTpm(config_);
  if (exclusive) {
    // The client is released before the module is quiesced, so generation starts with no HTTPS
    // client alive.
    context_.release_client();
    Keys::AgentPrivateKeyStoreFactory::QuiesceSharedPkcs11AfterExclusiveUse(config_, context_.key_host);
  }
  // The module is set up again and the client rebuilt on every path, also
  // when generation throws; a failure to restore is this issuance's failure
  // unless generation failed first.
  auto restore = [&]() -> std::optional<std::string> {
    try {
      Keys::AgentPrivateKeyStoreFactory::QuiesceSharedPkcs11AfterExclusiveUse(config_, context_.key_host);
      context_.ensure_client();
      return std::nullopt;
    } catch (const std::exception& error) {
      std::string reason = CertificateSyncDiagnostics::DescribeIssueFailure(error);
      logger_.LogWarning("issue: {Domain} could not restore HTTPS client after TPM key generation ({Reason})", domain,
                         reason);
      return reason;
    }
  };
  // failure holds the first expected failure. attempt stays default when no candidate tier exists
  // or generation threw.
  std::optional<std::string> failure;
  Keys::ClientSuppliedKeyCustodyFallback::GenerationAttempt attempt;
  try {
    try {
      // The host is probed first. The candidate tiers depend on its capabilities, the requirement
      // and the algorithm; an empty list means no tier can be tried.
      auto capabilities = Keys::AgentKeyCustodyProbe::Probe(config_, context_.custody_host);
      auto candidates = Keys::AgentKeyCustodyProbe::BuildClientSuppliedCustodyCandidates(
          config_, rule, effective, algorithm, capabilities, context_.custody_host);
      if (candidates.empty()) {
        failure = DescribeNoClientSuppliedCustodyTier(algorithm, effective);
      } else {
        const Keys::AgentKeyStoreHost& key_host = context_.key_host;
        // TryGenerate asks this factory for a store per tier it tries. The lambda captures
        // key_host by reference to the context member, which lives as long as the service.
        attempt = Keys::ClientSuppliedKeyCustodyFallback::TryGenerate(
            config_, rule, candidates, *object_label, domain, dns_names, algorithm, subject,
            [&key_host](const Shared::Configuration::ClientConfig& config,
                        const Shared::Configuration::ClientCertificateRule* certificate_rule, AgentKeyCustodyKind tier) {
              return Keys::AgentPrivateKeyStoreFactory::CreateForCustody(config, certificate_rule, tier, key_host);
            });
      }
    } catch (const Shared::Diagnostics::Pkcs11Error& error) {
      // PKCS#11 errors become the availability description instead of propagating.
      failure = Tpm::TpmPkcs11Availability::DescribePkcs11Failure(error);
    } catch (const Shared::Diagnostics::Error& error) {
      // Only invalid-state and not-supported become a returned failure; other kinds fall to the
      // outer catch-all.
      if (error.Kind() != ErrorKind::kInvalidState && error.Kind() != ErrorKind::kNotSupported) throw;
      failure = error.Message();
    }
  } catch (...) {
    // Restores with its result ignored and rethrows, so even a foreign exception leaves the client
    // rebuilt. The restore test expects one release and one ensure.
    if (exclusive) (void)restore();
    throw;
  }
  if (exclusive) {
    // On the normal path restore always runs. Its failure is kept only when generation had not
    // already failed.
    std::optional<std::string> restore_failure = restore();
    if (!failure) failure = std::move(restore_failure);
  }
  // Returned only after the restore, so the client is ready again on this path too.
  if (failure) return Failure(*failure);

  // 10. The attempt itself.
  if (!attempt.Succeeded || !attempt.Generated || !attempt.Storage) {
    std::string reason = attempt.FailureReason.value_or("");
    logger_.LogWarning("issue: {Domain} client-supplied key generation failed ({Reason})", domain,
                       Shared::Base::IsBlank(reason) ? std::string("unknown error") : reason);
    return Failure(Shared::Base::IsBlank(reason) ? std::string(Keys::ClientSuppliedKeyCustodyFallback::kGenericFailure)
                                                 : reason);
  }
  // The tier the key actually landed in, which may be a fallback from the first candidate.
  AgentKeyCustodyKind storage = *attempt.Storage;

  // 11. Strict requirements (the staged key stays; it is never promoted).
  if (auto violation = TryDescribeStrictKeyCustodyViolation(effective, storage)) {
    logger_.LogWarning("issue: {Domain} client-supplied key custody requirement not met ({Reason})", domain, *violation);
    return Failure(*violation);
  }

  // 12. A fallback tier.
  if (attempt.UsedFallbackTier) {
    logger_.LogInformation(
        "issue: {Domain} storing client-supplied key in {Storage} ({Algorithm} is not supported in the preferred TPM "
        "object tier)",
        domain, TierWord(storage), Keys::ClientSuppliedKeyGeneration::ToReferenceAlgorithm(algorithm));
  }

  // 13. A TPM object must really be there.
  const Shared::Keys::AgentKeyGenerationResult& generated = *attempt.Generated;
  // Only keys in the Tpm object tier are reopened to confirm they exist; other tiers skip this
  // check.
  if (storage == AgentKeyCustodyKind::Tpm) {
    std::string error;
    if (!TryVerifyTpmObjectLabelExists(rule, generated.Reference().ObjectLabel, error)) {
      logger_.LogWarning("issue: {Domain} TPM PKCS#11 object was not found after key generation ({Reason})", domain,
                         error.empty() ? std::string("unknown error") : error);
      return Failure(error.empty() ? std::string(kObjectMissing) : error);
    }
  }

  // 14. Remember the staged key; it replaces the deployed key only when its
  // certificate has been downloaded.
  try {
    // The reference is written under the destination directory. An IoError is logged and issuance
    // continues, while any other exception propagates.
    StagedCertificateKey::Save(context_.resolve_destination_dir(domain, rule), generated, storage);
  } catch (const Shared::Diagnostics::IoError& error) {
    logger_.LogWarning("issue: {Domain} could not write private key reference to {Path}; continuing with issuance request",
                       domain, error.Message());
  }

  // 15-19. The request.
  Http::AgentCertificateIssueRequest body;
  body.PrimaryDNSName = domain;
  body.CsrPem = generated.CsrPem();
  // The server receives only the CSR and is told not to generate a key.
  body.GenerateKeyOnServer = false;
  body.KeyAlgorithm = algorithm;
  Shared::Http::HttpRequest request;
  request.method = "POST";
  request.url = SyncUrls::Api(config_.ServerUrl, Shared::Api::VarnelApiRoutes::kCertificateRequests);
  request.body = Json::AgentJsonContext::Serialize(body);
  request.content_type = std::string(Json::AgentJsonContext::kContentType);
  Shared::Http::HttpResponse response;
  try {
    // Cancellation is rethrown so a stop is not reported as a failed request. Any other exception
    // becomes the diagnostic text; for a plain runtime_error the test expects "network request
    // failed", with the exception's own message left out.
    response = context_.client().Send(request, stop);
  } catch (const Shared::Diagnostics::CanceledError&) {
    throw;
  } catch (const std::exception& error) {
    std::string reason = CertificateSyncDiagnostics::DescribeIssueFailure(error);
    logger_.LogWarning("issue: {Domain} client-supplied issuance request failed ({Reason})", domain, reason);
    return Failure(reason);
  }
  if (!response.IsSuccess()) {
    // The detail is appended directly after the status, so a 409 gives "HTTP 409" followed by
    // whatever detail text the response carries.
    std::string reason = "HTTP " + std::to_string(response.status) + CertificateIssuer::ReadIssueErrorDetail(response);
    logger_.LogInformation("issue: request rejected for {Domain} ({Reason})", domain, reason);
    return Failure(reason);
  }
  std::optional<std::string> request_id = CertificateIssuer::TryReadRequestIdFromResponse(response);
  // Polls only when both a request id was read and a poller is set. Polling runs inside this call,
  // before the success log line.
  if (request_id && context_.poll) context_.poll(*request_id, domain, stop);
  logger_.LogInformation("issue: submitted request for {Domain} (client-supplied key)", domain);
  // A success whether or not a request id was found.
  return {true, std::nullopt, request_id};
}

}  // namespace Varnel::Agent::Sync
