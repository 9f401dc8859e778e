#include "agent/identity/identity_rotation_journal.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "shared/configuration/agent_identity_meta.h"
#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/keys/base64.h"
#include "shared/keys/key_file_writer.h"

namespace Varnel::Agent::Identity {
namespace {

namespace fs = std::filesystem;
using Shared::Configuration::AgentIdentityMeta;
using Shared::Keys::KeyFileWriter;

fs::path JournalPath(const Shared::Configuration::ClientConfig& config) {
  return fs::path(Shared::Configuration::AgentIdentityPathResolver::ResolveIdentityPath(config)) /
         IdentityRotationJournal::kFileName;
}

bool IsIdentityKeyFileName(std::string_view name) { return name == "client.keyref" || name == "agent.key.enc"; }

}  // namespace

void IdentityRotationJournal::Write(const Shared::Configuration::ClientConfig& config, const Record& record) {
  nlohmann::json json;
  json["version"] = 1;
  json["keyFileName"] = record.KeyFileName;
  json["keyFileBase64"] = Shared::Keys::Base64::Encode(record.KeyFile);
  json["clientCertificatePem"] = record.Answer.ClientCertificatePem;
  json["caChainPem"] = record.Answer.CaChainPem;
  if (record.Answer.PublicKeyFingerprintSha256) json["publicKeyFingerprintSha256"] = *record.Answer.PublicKeyFingerprintSha256;
  if (record.Answer.ClientId) json["clientId"] = *record.Answer.ClientId;
  json["rotatedAtUtc"] = AgentIdentityMeta::FormatUtc(record.RotatedAt);
  KeyFileWriter::WriteAtomically(JournalPath(config), json.dump());
}

bool IdentityRotationJournal::Replay(const Shared::Configuration::ClientConfig& config,
                                     std::chrono::system_clock::time_point now) {
  const fs::path path = JournalPath(config);
  std::error_code missing;
  if (!fs::exists(path, missing)) return false;

  Record record;
  std::optional<VerifiedCredentialResponse> verified;
  try {
    const std::vector<std::uint8_t> bytes = KeyFileWriter::ReadAll(path);
    const nlohmann::json json = nlohmann::json::parse(bytes.begin(), bytes.end());
    record.KeyFileName = json.at("keyFileName").get<std::string>();
    auto key = Shared::Keys::Base64::Decode(json.at("keyFileBase64").get<std::string>());
    const auto rotated_at = AgentIdentityMeta::ParseDateTime(json.at("rotatedAtUtc").get<std::string>());
    if (!IsIdentityKeyFileName(record.KeyFileName) || !key || !rotated_at) throw std::runtime_error("bad record");
    record.KeyFile.assign(key->data(), key->data() + key->size());
    record.RotatedAt = *rotated_at;
    // The answer is read the way the server's was.
    record.Answer = AgentCredentialResponse::Parse(json.dump());
    const auto certificate = Shared::Crypto::X509Certificate::FromPem(record.Answer.ClientCertificatePem);
    verified = AgentIdentityCredentialWriter::Verify(record.Answer, certificate.PublicKeySpkiDer());
  } catch (const std::exception&) {
    Remove(config);
    return false;
  }
  const fs::path identity_dir = path.parent_path();
  KeyFileWriter::WriteAtomically(identity_dir / record.KeyFileName, record.KeyFile);
  AgentIdentityCredentialWriter::WriteIdentityResponse(config, *verified, record.RotatedAt, now);
  Remove(config);
  return true;
}

void IdentityRotationJournal::Remove(const Shared::Configuration::ClientConfig& config) {
  std::error_code ignored;
  fs::remove(JournalPath(config), ignored);
}

}  // namespace Varnel::Agent::Identity
