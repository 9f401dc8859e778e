#include "agent/identity/agent_identity_renewal_cycle_service.h"

#include <openssl/rand.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "agent/http/agent_varnel_http_client.h"
#include "agent/identity/agent_enrollment_formats.h"
#include "agent/identity/agent_identity_credential_response.h"
#include "agent/identity/identity_key_rollback.h"
#include "agent/identity/identity_rotation_journal.h"
#include "agent/keys/agent_client_certificate_loader.h"
#include "agent/keys/tpm_wrapped_disk_key_store.h"
#include "agent/keys/agent_private_key_store_factory.h"
#include "agent/keys/signer_csr_builder.h"
#include "agent/keys/tpm_pkcs11_openssl_engine.h"
#include "agent/http/agent_http_contracts.h"
#include "agent/json/agent_json_context.h"
#include "shared/api/varnel_api_routes.h"
#include "shared/certificate/csr_subject.h"
#include "shared/configuration/agent_identity_meta.h"
#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/crypto/guid_text.h"
#include "shared/crypto/platform_ca_crypto.h"
#include "shared/diagnostics/errors.h"
#include "shared/hosting/sync_over_async.h"
#include "shared/keys/agent_key_custody_resolver.h"
#include "shared/keys/agent_private_key_reference_file.h"
#include "shared/keys/key_file_writer.h"

namespace Varnel::Agent::Identity {
namespace fs = std::filesystem;
using Shared::Configuration::AgentIdentityLayout;
using Shared::Configuration::AgentIdentityMeta;
using Shared::Configuration::AgentIdentityPathResolver;
using Shared::Configuration::ClientConfig;
using Shared::Diagnostics::InvalidStateError;
using Shared::Keys::AgentKeyCustodyKind;
using Shared::Keys::KeyFileWriter;

namespace {

std::string ReadTextFile(const fs::path& path) {
  const std::vector<std::uint8_t> bytes = KeyFileWriter::ReadAll(path);
  return std::string(bytes.begin(), bytes.end());
}

bool IsTpmCustody(const ClientConfig& config) {
  return Shared::Keys::AgentKeyCustodyResolver::ResolveGlobal(config) == AgentKeyCustodyKind::Tpm;
}

// Removes a rotation's new key; a failure to remove it is not worth failing
// the cycle over (it is logged, and the next rotation uses a new label).
void DiscardRotationKey(Keys::IAgentPrivateKeyStore& store, const Shared::Keys::AgentPrivateKeyReference& reference,
                        Shared::Diagnostics::ILogger& logger) noexcept {
  try {
    store.DiscardRotationKey(reference);
  } catch (const std::exception& failure) {
    logger.LogWarning(failure, "identity key rotation could not remove its unused key");
  } catch (...) {
  }
}

std::string ReadTextFileOrEmpty(const fs::path& path) {
  try {
    return ReadTextFile(path);
  } catch (const std::exception&) {
    return {};
  }
}

// What the identity key files hold once the rotation's key is promoted: the
// key reference of a TPM key, the TPM-wrapped blob and its sidecar, else the
// temporary sealed blob; by their names in the identity directory.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> RotationKeyFiles(
    const ClientConfig& config, const Shared::Keys::AgentPrivateKeyReference& reference, const fs::path& key_path) {
  if (reference.Storage == AgentKeyCustodyKind::Tpm) {
    const std::string text = Shared::Keys::AgentPrivateKeyReferenceFile::Serialize(reference);
    return {{key_path.filename().string(), std::vector<std::uint8_t>(text.begin(), text.end())}};
  }
  if (reference.Storage == AgentKeyCustodyKind::TpmWrappedDisk) {
    const auto temporary = Keys::TpmWrappedDiskKeyStore::ResolveMaterialPaths(config, reference.ObjectLabel, false);
    const auto final_paths = Keys::TpmWrappedDiskKeyStore::ResolveMaterialPaths(config, reference.ObjectLabel, true);
    return {{final_paths.Blob.filename().string(), KeyFileWriter::ReadAll(temporary.Blob)},
            {final_paths.Sidecar.filename().string(), KeyFileWriter::ReadAll(temporary.Sidecar)}};
  }
  return {{key_path.filename().string(),
           KeyFileWriter::ReadAll(AgentIdentityLayout::SealedKeyPath(
               AgentIdentityPathResolver::ResolveCertificateStoragePath(config), reference.ObjectLabel))}};
}

// The identity key file a rotation's key replaces: "client.keyref" for a
// key in the TPM, else the sealed "agent.key.enc".
fs::path IdentityKeyPath(const ClientConfig& config, const Shared::Keys::AgentPrivateKeyReference& reference) {
  return fs::path(AgentIdentityPathResolver::ResolveIdentityPath(config)) /
         (reference.Storage == AgentKeyCustodyKind::Tpm ? "client.keyref" : "agent.key.enc");
}

}  // namespace

AgentIdentityRenewalCycleService::AgentIdentityRenewalCycleService(AgentIdentityRenewalDependencies dependencies)
    : deps_(std::move(dependencies)),
      logger_(deps_.logger ? deps_.logger : Shared::Diagnostics::NullLogger::Instance()) {
  if (!deps_.validator) throw Shared::Diagnostics::ArgumentError("Identity renewal needs a configuration validator.");
  if (!deps_.client_factory) {
    deps_.client_factory = [host = deps_.key_host](const ClientConfig& config, const std::string& agent_id,
                                                   const std::string& server_url) {
      return Http::AgentVarnelHttpClient::CreateForMutualTls(config, agent_id, server_url, std::nullopt, host);
    };
  }
}

std::chrono::system_clock::time_point AgentIdentityRenewalCycleService::Now() const {
  return deps_.clock ? deps_.clock() : std::chrono::system_clock::now();
}

void AgentIdentityRenewalCycleService::RunRenewalCycle(std::stop_token stop_token) {
  Shared::Hosting::SyncOverAsync::Run([&] { RunRenewalCycleAsync(stop_token); });
}

void AgentIdentityRenewalCycleService::RunRenewalCycleAsync(std::stop_token stop_token) {
  const ClientConfig config = deps_.validator->ValidateAndLoad(deps_.config_path);
  // A rotation cut short by a crash is finished before anything is read.
  IdentityRotationJournal::Replay(config, Now());
  const std::string identity_path = AgentIdentityPathResolver::ResolveIdentityPath(config);
  const auto certificate = Shared::Crypto::X509Certificate::FromPem(ReadTextFile(fs::path(identity_path) / "agent.crt"));

  const auto now = Now();
  const auto renew_before = std::chrono::hours(24) * AgentIdentityPathResolver::ResolveRenewBeforeDays(config);
  const bool renewal_due = now + renew_before >= certificate.NotAfter();
  const bool rotation_due = ShouldRotate(identity_path, AgentIdentityPathResolver::ResolveKeyRotationDays(config));
  if (!renewal_due && !rotation_due) return;

  const std::string agent_id = ResolveAgentId(config, certificate, identity_path);
  if (!rotation_due) {
    RenewAsync(config, certificate, agent_id, stop_token);
    return;
  }
  // A rotation also renews. When it fails while the certificate is about to
  // expire, renew the current key instead so the identity stays valid.
  bool rotated = false;
  try {
    rotated = RotateAsync(config, certificate, agent_id, stop_token);
  } catch (const std::exception& failure) {
    if (!renewal_due || stop_token.stop_requested()) throw;
    logger_->LogWarning(failure, "identity key rotation failed; renewing the current certificate instead");
    RenewAsync(config, certificate, agent_id, stop_token);
    return;
  }
  if (!rotated && renewal_due) {
    logger_->LogWarning("identity key rotation failed; renewing the current certificate instead");
    RenewAsync(config, certificate, agent_id, stop_token);
  }
}

bool AgentIdentityRenewalCycleService::RenewAsync(const ClientConfig& config,
                                                  const Shared::Crypto::X509Certificate& certificate,
                                                  const std::string& agent_id, std::stop_token stop_token) {
  const std::string csr_pem = BuildIdentityCsrPem(config, certificate);
  const Shared::Http::HttpResponse response =
      Post(config, agent_id, Shared::Api::VarnelApiRoutes::kCredentialsRenew,
           Json::AgentJsonContext::Serialize(Http::AgentCredentialRenewRequest{csr_pem}), stop_token);
  if (!response.IsSuccess()) {
    logger_->LogWarning("identity renewal request failed (HTTP {Status})", response.status);
    return false;
  }
  // A renewal keeps the key: the new certificate must carry it.
  const auto verified = AgentIdentityCredentialWriter::Verify(AgentCredentialResponse::Parse(response.body),
                                                              certificate.PublicKeySpkiDer());
  AgentIdentityCredentialWriter::WriteIdentityResponseAsync(config, verified, std::nullopt, Now());
  logger_->LogInformation("identity renewal succeeded");
  return true;
}

bool AgentIdentityRenewalCycleService::RotateAsync(const ClientConfig& config,
                                                   const Shared::Crypto::X509Certificate& certificate,
                                                   const std::string& agent_id, std::stop_token stop_token) {
  const std::string label = NewRotationLabel();
  Shared::Certificate::ClientCsrSubjectOptions subject;
  subject.CommonName = certificate.SubjectCommonName().value_or("varnel-agent");
  if (subject.CommonName.empty()) subject.CommonName = "varnel-agent";

  // The store of the identity's own custody, never the sealed fallback of a
  // TPM that seems unusable: the identity files go on naming a TPM key
  // (client.keyref), so a sealed key would be promoted where nothing reads
  // it, beside a certificate for it. Without a TPM the rotation fails and
  // the current identity stays.
  auto store = Keys::AgentPrivateKeyStoreFactory::CreateForCustody(
      config, nullptr, Shared::Keys::AgentKeyCustodyResolver::ResolveGlobal(config), deps_.key_host);
  const auto generated = store->GenerateClientSuppliedKey(label, "varnel-agent", {"varnel-agent"},
                                                          Shared::Keys::CertificateKeyAlgorithmKind::RSA2048, subject);
  const Shared::Keys::AgentPrivateKeyReference reference = generated.Reference();
  // Until the switch is recorded nothing names the new key, so a refusal or
  // any failure up to then removes it, from the TPM as well: left there, the
  // object of every refused cycle would stay until the token is full.
  std::optional<VerifiedCredentialResponse> verified;
  try {
    std::vector<std::uint8_t> new_key_spki;
    {
      const auto signer = store->CreateRsaSigner(reference);
      new_key_spki = signer->PublicKeySpkiDer();
    }
    const Http::AgentCredentialRotateRequest request{
        generated.CsrPem(),
        IsTpmCustody(config) ? Shared::Keys::AgentIdentityCustodyProfileKind::TpmBacked
                             : Shared::Keys::AgentIdentityCustodyProfileKind::SoftwareSealed,
        Shared::Crypto::PlatformCaCrypto::ComputePublicKeyFingerprintSha256FromCsr(
            AgentEnrollmentFormats::ParseCsrDer(generated.CsrPem()))};
    const Shared::Http::HttpResponse response = Post(config, agent_id, Shared::Api::VarnelApiRoutes::kCredentialsRotate,
                                             Json::AgentJsonContext::Serialize(request), stop_token);
    if (!response.IsSuccess()) {
      logger_->LogWarning("identity key rotation request failed (HTTP {Status})", response.status);
      DiscardRotationKey(*store, reference, *logger_);
      return false;
    }
    // Switch only to a certificate that carries the new key.
    verified = AgentIdentityCredentialWriter::Verify(AgentCredentialResponse::Parse(response.body), new_key_spki);
  } catch (...) {
    DiscardRotationKey(*store, reference, *logger_);
    throw;
  }

  bool recorded = false;
  try {
    CommitRotation(config, reference, *verified, Now(), &recorded);
  } catch (...) {
    // Once the switch is recorded, its replay owns a TPM key (the record
    // names it); a sealed key's bytes are in the record itself, so its
    // temporary file is no longer needed.
    if (!recorded || reference.Storage != AgentKeyCustodyKind::Tpm) DiscardRotationKey(*store, reference, *logger_);
    throw;
  }
  logger_->LogInformation("identity key rotation succeeded");
  return true;
}

void AgentIdentityRenewalCycleService::CommitRotation(const ClientConfig& config,
                                                      const Shared::Keys::AgentPrivateKeyReference& reference,
                                                      const VerifiedCredentialResponse& verified,
                                                      std::chrono::system_clock::time_point rotated_at,
                                                      bool* recorded) {
  // The switch is recorded first, so a crash at any later point is
  // finished by the next replay instead of leaving the new key beside the
  // old certificate.
  const fs::path certificate_path = fs::path(AgentIdentityPathResolver::ResolveIdentityPath(config)) / "agent.crt";
  const fs::path key_path = IdentityKeyPath(config, reference);
  IdentityRotationJournal::Write(config, {RotationKeyFiles(config, reference, key_path), verified.Answer, rotated_at});
  if (recorded != nullptr) *recorded = true;

  // The new key becomes the identity key; should the identity files then
  // fail to be written before agent.crt, the old certificate gets its key
  // back and the record is dropped (once agent.crt is new, the record stays
  // for the replay to finish the switch).
  const std::string previous_certificate = ReadTextFileOrEmpty(certificate_path);
  const IdentityKeyRollback rollback(key_path, certificate_path);
  try {
    PromoteTemporaryRotationKey(config, AgentIdentityPathResolver::ResolveCertificateStoragePath(config),
                                reference.ObjectLabel, &reference);
    AgentIdentityCredentialWriter::WriteIdentityResponseAsync(config, verified, rotated_at, rotated_at);
  } catch (...) {
    rollback.Restore();
    if (ReadTextFileOrEmpty(certificate_path) == previous_certificate) IdentityRotationJournal::Remove(config);
    throw;
  }
  IdentityRotationJournal::Remove(config);
}

void AgentIdentityRenewalCycleService::PromoteTemporaryRotationKey(
    const ClientConfig& config, std::string_view certificate_storage_path, std::string_view temp_label,
    const Shared::Keys::AgentPrivateKeyReference* reference) {
  if (reference == nullptr) throw InvalidStateError("Rotation key reference is missing.");
  const fs::path identity_key = IdentityKeyPath(config, *reference);
  if (reference->Storage == AgentKeyCustodyKind::Tpm) {
    Shared::Keys::AgentPrivateKeyReferenceFile::Write(identity_key.string(), *reference);
    return;
  }
  if (reference->Storage == AgentKeyCustodyKind::TpmWrappedDisk) {
    // The blob and its sidecar move together, the sidecar last.
    const auto temporary = Keys::TpmWrappedDiskKeyStore::ResolveMaterialPaths(config, temp_label, false);
    Keys::TpmWrappedDiskKeyStore::ReplacePair(
        temporary, Keys::TpmWrappedDiskKeyStore::ResolveMaterialPaths(config, reference->ObjectLabel, true));
    std::error_code ignored;
    fs::remove(temporary.Blob.parent_path(), ignored);
    return;
  }
  const fs::path temporary = AgentIdentityLayout::SealedKeyPath(std::string(certificate_storage_path), temp_label);
  KeyFileWriter::WriteAtomically(identity_key, KeyFileWriter::ReadAll(temporary));
  std::error_code ignored;
  fs::remove(temporary, ignored);
}

Shared::Http::HttpResponse AgentIdentityRenewalCycleService::Post(const ClientConfig& config, const std::string& agent_id,
                                                          std::string_view route, std::string body,
                                                          std::stop_token stop_token) const {
  const auto client = deps_.client_factory(config, agent_id, config.ServerUrl);
  if (!client) throw InvalidStateError("The mutual TLS client could not be built.");
  Shared::Http::HttpRequest request;
  request.method = "POST";
  request.url = Shared::Api::VarnelApiRoutes::Url(config.ServerUrl, route);
  request.body = std::move(body);
  request.content_type = "application/json";
  return client->Send(request, std::move(stop_token));
}

bool AgentIdentityRenewalCycleService::ShouldRotate(std::string_view identity_path, int rotation_days) const {
  std::optional<AgentIdentityMeta> meta;
  try {
    if (!AgentIdentityMeta::TryRead((fs::path(identity_path) / "identity.meta.json").string(), meta) ||
        !meta.has_value()) {
      return true;
    }
  } catch (const std::exception&) {
    return true;
  }
  const auto since = meta->LastRotationAtUtc.has_value() ? meta->LastRotationAtUtc : meta->EnrolledAtUtc;
  if (!since.has_value()) return true;
  // A time well beyond now (a wrong clock when it was written, a damaged
  // file) would hold the rotation off for ever: such metadata counts as
  // unreadable.
  if (*since > Now() + kFutureMetadataTolerance) return true;
  return Now() - std::chrono::hours(24) * rotation_days >= *since;
}

std::string AgentIdentityRenewalCycleService::ResolveAgentId(const ClientConfig& /*config*/,
                                                             const Shared::Crypto::X509Certificate& certificate,
                                                             std::string_view identity_path) {
  const fs::path agent_id_file = fs::path(identity_path) / "agent-id";
  std::error_code error;
  if (fs::is_regular_file(agent_id_file, error) && fs::file_size(agent_id_file, error) <= 256) {
    if (auto id = Shared::Crypto::TryParseGuid(ReadTextFile(agent_id_file))) return *id;
  }
  if (auto id = Shared::Crypto::PlatformCaCrypto::TryGetClientIdFromCertificate(certificate)) return *id;
  throw InvalidStateError("Agent identity certificate does not include a client ID.");
}

Shared::Keys::AgentPrivateKeyReference AgentIdentityRenewalCycleService::ResolveIdentityReference(
    const ClientConfig& config) {
  if (IsTpmCustody(config)) {
    return Shared::Keys::AgentPrivateKeyReferenceFile::Read(
        (fs::path(AgentIdentityPathResolver::ResolveIdentityPath(config)) / "client.keyref").string());
  }
  return Keys::AgentClientCertificateLoader::SealedIdentityReference(config);
}

std::string AgentIdentityRenewalCycleService::BuildIdentityCsrPem(
    const ClientConfig& config, const Shared::Crypto::X509Certificate& certificate) const {
  // The signer goes before the store whose session it may use.
  std::unique_ptr<Keys::IAgentPrivateKeyStore> store;
  std::unique_ptr<Keys::IAgentRsaSigner> signer;
  if (IsTpmCustody(config) && Keys::AgentTpmEngineIdentitySigner::IsAvailable(config, deps_.key_host)) {
    try {
      signer = Keys::AgentTpmEngineIdentitySigner::CreateIdentitySigner(config, ResolveIdentityReference(config),
                                                                       deps_.key_host);
    } catch (const Shared::Diagnostics::Error&) {
      // The engine keeps its sessions across a re-initialisation of the
      // module by another component (a key added by tpm2_ptool, the sync's
      // quiesce) and then no longer finds the key; the store's signer
      // reopens its session and signs the same key.
    }
  }
  if (!signer) {
    store = Keys::AgentPrivateKeyStoreFactory::Create(config, deps_.key_host);
    signer = store->CreateRsaSigner(ResolveIdentityReference(config));
  }
  return Keys::SignerCsrBuilder::BuildPlainCsrPem(certificate.SubjectNameDer(), *signer);
}

std::string AgentIdentityRenewalCycleService::NewRotationLabel() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw InvalidStateError("The random number generator failed.");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string label(kRotationLabelPrefix);
  for (unsigned char byte : bytes) {
    label.push_back(kHex[byte >> 4]);
    label.push_back(kHex[byte & 0x0f]);
  }
  return label;
}

}  // namespace Varnel::Agent::Identity
