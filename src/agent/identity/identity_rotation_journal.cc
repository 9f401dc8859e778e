/*
 * Persists a pending key switch as one JSON record in the identity directory, and finishes it
 * later. Write stores the key files as base64 together with the server answer's fields and the
 * rotation time. Replay reads that record back and checks every key file name. It re-parses the
 * answer with the server-response parser and verifies it against the public key of the certificate
 * it carries. Only then does it write the key files and the identity response and delete the
 * record. Remove deletes the record whether or not it exists.
 */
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

// The record sits in the resolved identity directory, and Replay writes key files relative to that
// same directory.
fs::path JournalPath(const Shared::Configuration::ClientConfig& config) {
  return fs::path(Shared::Configuration::AgentIdentityPathResolver::ResolveIdentityPath(config)) /
         IdentityRotationJournal::kFileName;
}

// A plain name inside the identity directory.
bool IsFileName(std::string_view name) {
  // Rejects empty names, ".", "..", any slash and any embedded NUL, so every name stays directly
  // inside the identity directory; "../x" fails on its slash.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

void IdentityRotationJournal::Write(const Shared::Configuration::ClientConfig& config, const Record& record) {
  nlohmann::json json;
  json["version"] = 1;
  json["keyFiles"] = nlohmann::json::array();
  for (const auto& [name, bytes] : record.KeyFiles) {
    json["keyFiles"].push_back({{"name", name}, {"base64", Shared::Keys::Base64::Encode(bytes)}});
  }
  // The answer's fields sit at the top level next to keyFiles, so Replay can pass the whole
  // document to AgentCredentialResponse::Parse.
  json["clientCertificatePem"] = record.Answer.ClientCertificatePem;
  json["caChainPem"] = record.Answer.CaChainPem;
  // Optional answer fields are written only when set, and are otherwise left out of the record.
  if (record.Answer.PublicKeyFingerprintSha256) json["publicKeyFingerprintSha256"] = *record.Answer.PublicKeyFingerprintSha256;
  if (record.Answer.ClientId) json["clientId"] = *record.Answer.ClientId;
  json["rotatedAtUtc"] = AgentIdentityMeta::FormatUtc(record.RotatedAt);
  KeyFileWriter::WriteAtomically(JournalPath(config), json.dump());
}

bool IdentityRotationJournal::Replay(const Shared::Configuration::ClientConfig& config,
                                     std::chrono::system_clock::time_point now) {
  const fs::path path = JournalPath(config);
  std::error_code missing;
  // An error while checking for the record counts as no record, and Replay reports false.
  if (!fs::exists(path, missing)) return false;

  Record record;
  // Set only after every parse and the verification have succeeded; the code after the try block
  // relies on it being set.
  std::optional<VerifiedCredentialResponse> verified;
  try {
    const std::vector<std::uint8_t> bytes = KeyFileWriter::ReadAll(path);
    const nlohmann::json json = nlohmann::json::parse(bytes.begin(), bytes.end());
    for (const auto& file : json.at("keyFiles")) {
      const std::string name = file.at("name").get<std::string>();
      auto key = Shared::Keys::Base64::Decode(file.at("base64").get<std::string>());
      // One bad name or undecodable payload rejects the whole record. Nothing has been written at
      // that point, so the current identity files are untouched.
      if (!IsFileName(name) || !key) throw std::runtime_error("bad record");
      record.KeyFiles.emplace_back(name, std::vector<std::uint8_t>(key->data(), key->data() + key->size()));
    }
    const auto rotated_at = AgentIdentityMeta::ParseDateTime(json.at("rotatedAtUtc").get<std::string>());
    if (!rotated_at) throw std::runtime_error("bad record");
    record.RotatedAt = *rotated_at;
    // The answer is read the way the server's was.
    record.Answer = AgentCredentialResponse::Parse(json.dump());
    const auto certificate = Shared::Crypto::X509Certificate::FromPem(record.Answer.ClientCertificatePem);
    // Before any file is written, the answer is checked against the public key of the certificate
    // it carries.
    verified = AgentIdentityCredentialWriter::Verify(record.Answer, certificate.PublicKeySpkiDer());
  } catch (const std::exception&) {
    // Any parse or verification failure deletes the record, and Replay reports that nothing was
    // replayed.
    Remove(config);
    return false;
  }
  const fs::path identity_dir = path.parent_path();
  // Key files are written in recorded order before the identity response. If a write throws, the
  // record stays, and the next Replay writes the same bytes again from the start.
  for (const auto& [name, bytes] : record.KeyFiles) KeyFileWriter::WriteAtomically(identity_dir / name, bytes);
  AgentIdentityCredentialWriter::WriteIdentityResponseAsync(config, *verified, record.RotatedAt, now);
  // The record is removed only after every key file and the identity response are written.
  Remove(config);
  return true;
}

void IdentityRotationJournal::Remove(const Shared::Configuration::ClientConfig& config) {
  std::error_code ignored;
  // Removal errors are ignored, so a record that is already gone is not a failure.
  fs::remove(JournalPath(config), ignored);
}

}  // namespace Varnel::Agent::Identity
