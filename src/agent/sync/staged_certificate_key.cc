/*
 * Records a freshly generated key that waits in the key store under a staging name, and later
 * either promotes or discards it. Save writes the record, holding the custody kind, the store
 * reference and the PEM certificate request, into the deploy directory. TryPromote and Discard
 * both read it back through TryRead and open the key store of the recorded custody, not the
 * current one. TryPromote acts only once the synced leaf certificate carries the request's public
 * key. The record is deleted only after the store call returns, so a throwing store leaves it for
 * a later cycle.
 */
#include "agent/sync/staged_certificate_key.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <vector>

#include "agent/keys/agent_private_key_store_factory.h"
#include "agent/keys/material/agent_key_material_persistence.h"
#include "agent/sync/agent_certificate_dns_matcher.h"
#include "agent/sync/deploy_file_system.h"
#include "agent/sync/private_key_location.h"
#include "shared/crypto/openssl_ptr_impl.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Sync {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Shared::Keys::AgentKeyCustodyKind;
using Shared::Keys::AgentPrivateKeyReference;

// Size limit of 65536 bytes handed to the record read.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// In-memory form of the JSON record. `storage` selects the key store; `reference.Storage` is kept
// as its own field and travels with the reference.
struct Record {
  AgentPrivateKeyReference reference;
  AgentKeyCustodyKind storage = AgentKeyCustodyKind::SoftwareSealed;
  std::string csr_pem;
};

// Yields nothing for a missing or unreadable file, text that is not a JSON object, or a missing or
// mistyped required key. Required keys are "storage", "csr_pem", "reference" and its "storage" and
// "object_label". "pkcs11_uri" and "token_label" default to empty strings, and "algorithm"
// defaults to "rsa_2048".
std::optional<Record> TryRead(const fs::path& directory) {
  auto text = DeployFileSystem::TryReadFile(directory / StagedCertificateKey::kFileName, kMaxRecordBytes);
  if (!text) return std::nullopt;
  // With exceptions disabled, malformed text parses to a discarded value, which the is_object
  // check then rejects.
  Json root = Json::parse(*text, nullptr, false);
  if (!root.is_object()) return std::nullopt;
  try {
    Record record;
    // Custody kinds are stored as their integer values, the same form Save writes.
    record.storage = static_cast<AgentKeyCustodyKind>(root.at("storage").get<int>());
    record.csr_pem = root.at("csr_pem").get<std::string>();
    const Json& reference = root.at("reference");
    record.reference.Storage = static_cast<AgentKeyCustodyKind>(reference.at("storage").get<int>());
    record.reference.Pkcs11Uri = reference.value("pkcs11_uri", "");
    record.reference.TokenLabel = reference.value("token_label", "");
    record.reference.ObjectLabel = reference.at("object_label").get<std::string>();
    record.reference.Algorithm = reference.value("algorithm", "rsa_2048");
    return record;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// The DER SubjectPublicKeyInfo of a PEM certificate request.
std::vector<std::uint8_t> RequestPublicKey(std::string_view csr_pem) {
  // The BIO reads the PEM text in place, so `csr_pem` must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())),
                                                 &BIO_free);
  if (!bio) return {};
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(PEM_read_bio_X509_REQ(bio.get(), nullptr, Shared::Crypto::RefusePemPassphrase, nullptr),
                                                              &X509_REQ_free);
  if (!request) return {};
  // A borrowed pointer: it is released together with `request` and must not be freed here.
  EVP_PKEY* key = X509_REQ_get0_pubkey(request.get());
  if (key == nullptr) return {};
  unsigned char* der = nullptr;
  // With `der` null, i2d_PUBKEY allocates the buffer. It is copied out and then freed with
  // OPENSSL_free. Every failure path returns an empty vector, which TryPromote treats as no match.
  int length = i2d_PUBKEY(key, &der);
  if (length <= 0 || der == nullptr) return {};
  std::vector<std::uint8_t> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

}  // namespace

// Replaces any earlier record in the directory. The JSON goes to "<kFileName>.tmp", owner-only,
// and is then renamed over the record. Readers therefore find either the old record or the
// complete new one, never a partial file.
void StagedCertificateKey::Save(const fs::path& directory, const Shared::Keys::AgentKeyGenerationResult& generated,
                                AgentKeyCustodyKind storage) {
  const AgentPrivateKeyReference& reference = generated.Reference();
  Json root{{"storage", static_cast<int>(storage)},
            {"reference",
             {{"storage", static_cast<int>(reference.Storage)},
              {"pkcs11_uri", reference.Pkcs11Uri},
              {"token_label", reference.TokenLabel},
              {"object_label", reference.ObjectLabel},
              {"algorithm", reference.Algorithm}}},
            {"csr_pem", generated.CsrPem()}};
  // The deploy directory may not exist yet for a certificate that has never been deployed.
  DeployFileSystem::CreateDeployDirectory(directory);
  fs::path temporary = directory / (std::string(kFileName) + ".tmp");
  DeployFileSystem::WriteNewFile(temporary, root.dump(), /*owner_only=*/true, std::nullopt);
  DeployFileSystem::RenameReplacing(temporary, directory / kFileName);
}

// Returns false, changing nothing, when there is no readable record, no synced leaf for `rule`, or
// a public-key mismatch. In each of these cases the record stays, so a later sync cycle can try
// again.
bool StagedCertificateKey::TryPromote(const Shared::Configuration::ClientConfig& config,
                                      std::string_view primary_dns_name,
                                      const Shared::Configuration::ClientCertificateRule* rule, const fs::path& directory,
                                      const Keys::AgentKeyStoreHost& key_host,
                                      const DestinationDirResolver& resolve_destination_dir,
                                      Shared::Diagnostics::ILogger& logger, std::stop_token stop) {
  std::optional<Record> record = TryRead(directory);
  if (!record) return false;
  auto leaf = AgentCertificateDnsMatcher::TryLoadSyncedLeafCertificate(directory, rule);
  if (!leaf) return false;
  std::vector<std::uint8_t> staged_key = RequestPublicKey(record->csr_pem);
  // An unparsable request yields an empty key, which is rejected here even when the leaf's key is
  // also empty.
  if (staged_key.empty() || staged_key != leaf->PublicKeySpkiDer()) return false;

  // The store is chosen by the custody recorded at Save time, so the staged key is promoted in the
  // store that holds it.
  auto store = Keys::AgentPrivateKeyStoreFactory::CreateForCustody(config, rule, record->storage, key_host);
  store->PromoteStagedKey(record->reference);
  store.reset();
  logger.LogInformation("sync: {Domain} new private key in use with the new certificate", primary_dns_name);
  // Without a rule no key material is written to the deploy directory, but the promotion still
  // counts and the record is still removed.
  if (rule != nullptr) {
    // Rebuilds a generation result from the record, with the optional second argument left empty,
    // so the persistence call receives the same form that Save was given.
    Shared::Keys::AgentKeyGenerationResult generated(record->csr_pem, std::nullopt,
                                                     std::make_shared<const AgentPrivateKeyReference>(record->reference));
    Keys::AgentKeyMaterialPersistence::TryPersistAsync(
        config, primary_dns_name, *rule, generated, record->storage,
        [&](std::string_view name, const Shared::Configuration::ClientCertificateRule& r) {
          return resolve_destination_dir(name, &r);
        },
        logger, stop);
  }
  // Reached only after the promotion and the persistence call have returned. An exception thrown
  // before this point keeps the record.
  DeployFileSystem::RemoveQuietly(directory / kFileName);
  AgentDeployableKeyLocationDiagnostics::LogPrivateKeyLocation(
      logger, "sync", KeyLocationQuery{config, primary_dns_name, rule, directory, "client_supplied", key_host});
  return true;
}

// Drops the staged key in the store of its recorded custody, whatever certificate is deployed.
// Returns false only when no record could be read.
bool StagedCertificateKey::Discard(const Shared::Configuration::ClientConfig& config,
                                   const Shared::Configuration::ClientCertificateRule* rule, const fs::path& directory,
                                   const Keys::AgentKeyStoreHost& key_host) {
  std::optional<Record> record = TryRead(directory);
  if (!record) return false;
  auto store = Keys::AgentPrivateKeyStoreFactory::CreateForCustody(config, rule, record->storage, key_host);
  store->DiscardStagedKey(record->reference);
  store.reset();
  DeployFileSystem::RemoveQuietly(directory / kFileName);
  return true;
}

}  // namespace Varnel::Agent::Sync
