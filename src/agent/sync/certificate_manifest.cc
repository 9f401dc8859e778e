/*
 * Turns the server's JSON into manifest rows and certificate details. ParseManifest streams the
 * whole body through a SAX row reader and takes rows only after a complete parse. ParseEntry reads
 * one row object; ParseCertificateDetail parses a body into a DOM first. Both look members up by
 * snake_case name, then camelCase. Members are read either strictly (a wrong type throws
 * JsonError) or leniently (a wrong type counts as absent), and the subject readers are shared by
 * rows and details. TryReadApiError is the one reader that swallows every failure.
 */
#include "agent/sync/certificate_manifest.h"

#include <nlohmann/json.hpp>

#include "agent/sync/agent_manifest_json_reader.h"
#include "agent/sync/manifest_row_reader.h"
#include "shared/base/ascii_text.h"
#include "shared/crypto/guid_text.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Sync {
namespace {

using Shared::Certificate::CsrSubjectDefaults;
using Shared::Certificate::CsrSubjectFields;
using Shared::Base::IsBlank;
using Shared::Base::ToLowerAscii;
using Shared::Base::Trim;
using Shared::Diagnostics::JsonError;
using Shared::Keys::CertificateKeyAlgorithmFormatting;
using Shared::Keys::CertificateKeyAlgorithmKind;
using Shared::Keys::CertificateKeyCustodyKind;
using Json = nlohmann::json;

// A strict boolean: absent gives false, a JSON boolean its value, anything
// else is a malformed manifest.
bool ReadStrictBool(const Json* member, std::string_view name) {
  // Only a missing member gives false; an explicit JSON null is not a boolean, so `"download":
  // null` throws.
  if (member == nullptr) return false;
  if (!member->is_boolean()) {
    throw JsonError("The certificate manifest member \"" + std::string(name) + "\" must be true or false.");
  }
  return member->get<bool>();
}

// A lenient flag: only the JSON literal true counts.
bool ReadTrueOnly(const Json* member) { return member != nullptr && member->is_boolean() && member->get<bool>(); }

// Lenient: a member of another type, such as a number, gives nullopt rather than an error, unlike
// ReadStrictBool.
std::optional<std::string> StringOrNone(const Json& object, std::string_view snake, std::string_view camel = {}) {
  const Json* member = AgentManifestJsonReader::FindMember(object, snake, camel);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// The subject members shared by the issued subject and the policy defaults:
// absent or JSON null gives nothing, an object its fields, anything else is
// a malformed manifest.
std::optional<CsrSubjectFields> ReadSubject(const Json* value, std::string_view what) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_object()) throw JsonError("The certificate manifest member \"" + std::string(what) + "\" must be an object.");
  // Unknown members are ignored. Each field is read leniently, so an object such as {"country": 1}
  // gives a subject with no fields set rather than an error.
  CsrSubjectFields fields;
  fields.CommonName = StringOrNone(*value, "common_name", "commonName");
  fields.Organization = StringOrNone(*value, "organization");
  fields.OrganizationalUnit = StringOrNone(*value, "organizational_unit", "organizationalUnit");
  fields.Locality = StringOrNone(*value, "locality");
  fields.StateOrProvince = StringOrNone(*value, "state");
  // "state" has no camelCase alternative, so only that exact name is read.
  fields.Country = StringOrNone(*value, "country");
  return fields;
}

// Converts any nlohmann parse failure into a JsonError naming `what`, so callers see one error
// type for a malformed body.
Json ParseJson(std::string_view body, std::string_view what) {
  try {
    return Json::parse(body.begin(), body.end());
  } catch (const Json::exception&) {
    throw JsonError("The " + std::string(what) + " from the server is not valid JSON.");
  }
}

}  // namespace

std::optional<CsrSubjectFields> CertificateManifestParser::ParseIssuedSubject(const Json* value) {
  return ReadSubject(value, "issued_subject");
}

std::optional<CsrSubjectDefaults> CertificateManifestParser::ParseCsrSubjectDefaults(const Json* value) {
  auto fields = ReadSubject(value, "csr_subject_defaults");
  if (!fields) return std::nullopt;
  // Brace initialisation is positional, so this list must follow CsrSubjectDefaults' member order,
  // which puts the common name last, unlike CsrSubjectFields.
  CsrSubjectDefaults defaults{fields->Organization, fields->OrganizationalUnit, fields->Locality,
                              fields->StateOrProvince, fields->Country, fields->CommonName};
  // Unlike the issued subject, an object with no usable field, such as {}, gives nothing at all
  // instead of an empty value.
  if (!defaults.HasAnyField()) return std::nullopt;
  return defaults;
}

CertificateKeyCustodyKind CertificateManifestParser::ParseManifestKeyCustody(const Json& object) {
  const Json* member = AgentManifestJsonReader::FindMember(object, "key_custody", "keyCustody");
  if (member == nullptr || !member->is_string()) return CertificateKeyCustodyKind::TpmPreferred;
  // Matching ignores surrounding blanks and case: " TPM_Required " becomes "tpm_required" and
  // gives TpmRequired.
  std::string word = ToLowerAscii(Trim(member->get_ref<const std::string&>()));
  if (word == "tpm_required") return CertificateKeyCustodyKind::TpmRequired;
  if (word == "tpm_wrapped_disk") return CertificateKeyCustodyKind::TpmWrappedDisk;
  if (word == "software_sealed") return CertificateKeyCustodyKind::SoftwareSealed;
  if (word == "either") return CertificateKeyCustodyKind::Either;
  return CertificateKeyCustodyKind::TpmPreferred;
}

CertificateKeyAlgorithmKind CertificateManifestParser::ParseKeyAlgorithm(const Json& object) {
  const Json* member = AgentManifestJsonReader::FindMember(object, "key_algorithm", "keyAlgorithm");
  if (member == nullptr || !member->is_string()) return CertificateKeyAlgorithmKind::Either;
  return CertificateKeyAlgorithmFormatting::Parse(member->get_ref<const std::string&>());
}

std::optional<ManifestEntry> CertificateManifestParser::ParseEntry(const Json& element) {
  if (!element.is_object()) throw JsonError("Every certificate manifest entry must be a JSON object.");
  ManifestEntry entry;
  entry.PrimaryDNSName = AgentManifestJsonReader::ReadPrimaryDnsName(element);
  // A row with no primary name is reported as nullopt without throwing; skipping and warning are
  // left to the caller.
  if (entry.PrimaryDNSName.empty()) return std::nullopt;

  // Without "allowed_actions" all three permissions stay false. When it is present, each missing
  // action is false and each non-boolean one throws.
  if (const Json* actions = AgentManifestJsonReader::FindMember(element, "allowed_actions", "allowedActions")) {
    if (!actions->is_object()) {
      throw JsonError("The certificate manifest member \"allowed_actions\" must be an object.");
    }
    entry.AllowedDownload = ReadStrictBool(AgentManifestJsonReader::FindMember(*actions, "download"), "download");
    entry.AllowedIssue = ReadStrictBool(AgentManifestJsonReader::FindMember(*actions, "issue"), "issue");
    entry.AllowedRenew = ReadStrictBool(AgentManifestJsonReader::FindMember(*actions, "renew"), "renew");
  }
  entry.IsExpiringSoon = ReadStrictBool(
      AgentManifestJsonReader::FindMember(element, "is_expiring_soon", "isExpiringSoon"), "is_expiring_soon");
  // Lenient flags: "true" as a string, 1 or null all read as false without an error.
  entry.IssuanceInProgress =
      ReadTrueOnly(AgentManifestJsonReader::FindMember(element, "issuance_in_progress", "issuanceInProgress"));
  entry.CsrSubjectDefaults =
      ParseCsrSubjectDefaults(AgentManifestJsonReader::FindMember(element, "csr_subject_defaults", "csrSubjectDefaults"));
  if (auto request_id = StringOrNone(element, "request_id", "requestId")) {
    // A request id that is a string but not a GUID becomes kEmptyGuid, the same as an absent or
    // non-string one, so a bad id reads as "no request".
    entry.RequestId = Shared::Crypto::TryParseGuid(*request_id).value_or(std::string(kEmptyGuid));
  }
  if (const Json* key_source = AgentManifestJsonReader::FindMember(element, "key_source", "keySource");
      key_source != nullptr && key_source->is_string()) {
    // A non-string "key_source" keeps the default "either"; " TPM " becomes "tpm".
    entry.KeySource = ToLowerAscii(Trim(key_source->get_ref<const std::string&>()));
  }
  entry.KeyCustody = ParseManifestKeyCustody(element);
  entry.KeyAlgorithm = ParseKeyAlgorithm(element);
  // Left nullopt when absent or not a string, so "never issued" stays apart from an issued
  // algorithm.
  if (auto issued = StringOrNone(element, "issued_key_algorithm", "issuedKeyAlgorithm")) {
    entry.IssuedKeyAlgorithm = CertificateKeyAlgorithmFormatting::Parse(*issued);
  }
  entry.IssuedSubject = ParseIssuedSubject(AgentManifestJsonReader::FindMember(element, "issued_subject", "issuedSubject"));
  entry.ReplacementRequired =
      ReadTrueOnly(AgentManifestJsonReader::FindMember(element, "replacement_required", "replacementRequired"));
  entry.RekeyRequired = ReadTrueOnly(AgentManifestJsonReader::FindMember(element, "rekey_required", "rekeyRequired"));
  return entry;
}

std::vector<ManifestEntry> CertificateManifestParser::ParseManifest(std::string_view body,
                                                                    Shared::Diagnostics::ILogger& logger) {
  ManifestRowReader reader;
  bool valid = false;
  try {
    // sax_parse returns false when the text is malformed or the reader stops it; both cases, and
    // any nlohmann exception, end in the same JsonError. A truncated body therefore yields no
    // partial rows.
    valid = Json::sax_parse(body.begin(), body.end(), &reader);
  } catch (const Json::exception&) {
    valid = false;
  }
  if (!valid) throw JsonError("The certificate manifest from the server is not valid JSON.");
  return reader.TakeRows(logger);
}

CertificateDetail CertificateManifestParser::ParseCertificateDetail(std::string_view body,
                                                                    std::string_view primary_dns_name) {
  Json root = ParseJson(body, "certificate detail");
  if (!root.is_object()) throw JsonError("The certificate detail from the server is not a JSON object.");
  CertificateDetail detail;
  detail.PrimaryDNSName = std::string(primary_dns_name);
  detail.DNSNames = AgentManifestJsonReader::ReadDnsNames(root, primary_dns_name);
  detail.CsrSubjectDefaults =
      ParseCsrSubjectDefaults(AgentManifestJsonReader::FindMember(root, "csr_subject_defaults", "csrSubjectDefaults"));
  // KeyCustody is set only when the member is a string, so an absent member stays nullopt here
  // instead of taking ParseManifestKeyCustody's TpmPreferred default; an unrecognised word still
  // gives TpmPreferred.
  if (const Json* custody = AgentManifestJsonReader::FindMember(root, "key_custody", "keyCustody");
      custody != nullptr && custody->is_string()) {
    detail.KeyCustody = ParseManifestKeyCustody(root);
  }
  // Kept as sent, neither trimmed nor lower-cased, unlike a manifest row's KeySource.
  detail.KeySource = StringOrNone(root, "key_source", "keySource");
  return detail;
}

std::optional<std::string> CertificateManifestParser::TryReadApiError(std::string_view body) {
  try {
    Json root = Json::parse(body.begin(), body.end());
    if (!root.is_object()) return std::nullopt;
    auto it = root.find("error");
    if (it == root.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace Varnel::Agent::Sync
