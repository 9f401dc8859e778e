/*
 * Reads the server's credential answer from JSON, checks it against the identity key, and writes
 * the identity directory's files. Parse extracts the two PEM properties and the optional
 * fingerprint and client ID. Verify must run next, because WriteIdentityResponseAsync accepts only
 * the VerifiedCredentialResponse that Verify returns. The writer writes the certificate, CA chain,
 * agent ID and public key, then rebuilds identity.meta.json, keeping a stored enrolment time and,
 * for a renewal, the stored rotation time.
 */
#include "agent/identity/agent_identity_credential_response.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "shared/base/ascii_text.h"
#include "agent/identity/agent_enrollment_formats.h"
#include "agent/keys/agent_client_certificate_loader.h"
#include "shared/configuration/agent_identity_meta.h"
#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/crypto/guid_text.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_key_custody_resolver.h"
#include "shared/keys/key_file_writer.h"
#include "shared/keys/software_sealed_key_crypto.h"

namespace Varnel::Agent::Identity {
namespace fs = std::filesystem;
using Shared::Base::IsBlank;
using Shared::Base::Trim;
using Shared::Configuration::AgentIdentityMeta;
using Shared::Diagnostics::InvalidStateError;
using Shared::Diagnostics::JsonError;

namespace {

// A missing property throws, but an explicit null yields an empty string, so a null PEM passes
// Parse and reaches Verify as empty text.
std::string RequiredPem(const nlohmann::json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end()) throw JsonError(std::string("The credential response is missing \"") + name + "\".");
  if (it->is_null()) return {};
  if (!it->is_string()) throw JsonError(std::string("The credential response's \"") + name + "\" is not a string.");
  return it->get<std::string>();
}

// A missing property and a non-string value (number, null, object) both read as absent rather than
// as an error.
std::optional<std::string> OptionalString(const nlohmann::json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

AgentCredentialResponse AgentCredentialResponse::Parse(std::string_view body) {
  // With exceptions disabled, malformed text yields a discarded value instead of throwing, so
  // malformed text and a non-object such as an array get the same JsonError.
  const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    throw JsonError("The credential response is not a JSON object.");
  }
  AgentCredentialResponse answer;
  answer.ClientCertificatePem = RequiredPem(document, "clientCertificatePem");
  answer.CaChainPem = RequiredPem(document, "caChainPem");
  answer.PublicKeyFingerprintSha256 = OptionalString(document, "publicKeyFingerprintSha256");
  // ClientId takes TryParseGuid's result rather than the raw text, so a clientId that is not a
  // GUID does not fail the parse.
  if (auto client_id = OptionalString(document, "clientId")) answer.ClientId = Shared::Crypto::TryParseGuid(*client_id);
  return answer;
}

VerifiedCredentialResponse AgentIdentityCredentialWriter::Verify(AgentCredentialResponse answer,
                                                                 std::span<const std::uint8_t> expected_spki_der) {
  // The parsed certificate is returned with the answer, so the writer later takes the public key
  // from it without parsing again.
  Shared::Crypto::X509Certificate certificate;
  try {
    certificate = Shared::Crypto::X509Certificate::FromPem(answer.ClientCertificatePem);
  } catch (const std::exception&) {
    throw InvalidStateError("The server's identity certificate could not be read.");
  }
  const std::vector<std::uint8_t> spki = certificate.PublicKeySpkiDer();
  // The four-iterator std::equal compares the DER bytes exactly and also fails when the lengths
  // differ.
  if (!std::equal(spki.begin(), spki.end(), expected_spki_der.begin(), expected_spki_der.end())) {
    throw InvalidStateError("The server's identity certificate does not match the identity key.");
  }
  // Counting PEM blocks first gives an answer with no certificate block a different message from
  // one whose block will not parse.
  if (Keys::AgentClientCertificateLoader::ExtractPemCertificateBlocks(answer.CaChainPem).empty()) {
    throw InvalidStateError("The server's answer carries no CA certificate.");
  }
  try {
    (void)Shared::Crypto::X509Certificate::FromPem(answer.CaChainPem);
  } catch (const std::exception&) {
    throw InvalidStateError("The server's CA certificate could not be read.");
  }
  return VerifiedCredentialResponse{std::move(answer), std::move(certificate)};
}

void AgentIdentityCredentialWriter::WriteIdentityResponseAsync(
    const Shared::Configuration::ClientConfig& config, const VerifiedCredentialResponse& response,
    std::optional<std::chrono::system_clock::time_point> rotation_time, std::chrono::system_clock::time_point now) {
  using Shared::Keys::KeyFileWriter;
  const fs::path dir(Shared::Configuration::AgentIdentityPathResolver::ResolveIdentityPath(config));
  KeyFileWriter::CreatePrivateDirectories(dir);

  const AgentCredentialResponse& answer = response.Answer;
  // Trimming and then adding one newline means each file ends in exactly one newline, whatever
  // whitespace the server sent.
  KeyFileWriter::WriteAtomically(dir / "agent.crt", std::string(Trim(answer.ClientCertificatePem)) + "\n");
  KeyFileWriter::WriteAtomically(dir / "varnel-ca.crt", std::string(Trim(answer.CaChainPem)) + "\n");
  // Without a clientId, the existing agent-id file is left untouched.
  if (answer.ClientId.has_value()) KeyFileWriter::WriteAtomically(dir / "agent-id", *answer.ClientId + "\n");
  const std::vector<std::uint8_t> spki = response.Certificate.PublicKeySpkiDer();
  KeyFileWriter::WriteAtomically(dir / "identity.pub", AgentEnrollmentFormats::ToPem(spki, "PUBLIC KEY") + "\n");

  std::optional<AgentIdentityMeta> existing;
  // Unreadable or malformed metadata counts as absent, so the enrolment time then comes from
  // ForCustody with `now`.
  try {
    AgentIdentityMeta::TryRead((dir / "identity.meta.json").string(), existing);
  } catch (const std::exception&) {
    existing.reset();
  }
  const bool tpm = Shared::Keys::AgentKeyCustodyResolver::ResolveGlobal(config) == Shared::Keys::AgentKeyCustodyKind::Tpm;
  // A non-blank fingerprint from the server is used as given; otherwise the fingerprint is
  // computed from the certificate's public key.
  const std::string fingerprint =
      answer.PublicKeyFingerprintSha256.has_value() && !IsBlank(*answer.PublicKeyFingerprintSha256)
          ? *answer.PublicKeyFingerprintSha256
          : Shared::Keys::SoftwareSealedKeyCrypto::ComputePublicKeyFingerprintSha256(spki);
  AgentIdentityMeta meta = AgentIdentityMeta::ForCustody(
      tpm ? AgentIdentityMeta::CustodyProfileKind::TpmBacked : AgentIdentityMeta::CustodyProfileKind::SoftwareSealed,
      fingerprint, now);
  if (existing.has_value() && existing->EnrolledAtUtc.has_value()) meta.EnrolledAtUtc = existing->EnrolledAtUtc;
  // A rotation records rotation_time; a renewal keeps the previous value, or none when no metadata
  // could be read.
  meta.LastRotationAtUtc = rotation_time.has_value() ? rotation_time
                                                     : (existing.has_value() ? existing->LastRotationAtUtc : std::nullopt);
  if (rotation_time.has_value()) {
    // Keep the file's 100-ns resolution consistent with ForCustody's truncation.
    meta.LastRotationAtUtc = AgentIdentityMeta::ForCustody(meta.CustodyProfile, std::nullopt, *rotation_time).EnrolledAtUtc;
  }
  // The metadata is written last, after the certificate, CA chain and key files are in place.
  KeyFileWriter::WriteAtomically(dir / "identity.meta.json", AgentIdentityMeta::Serialize(meta));
}

}  // namespace Varnel::Agent::Identity
