/*
 * Builds each request body as an nlohmann ordered_json object, whose keys keep their insertion
 * order, so properties appear in the order of the assignments below. Optional values become null
 * and enumerations go through the shared key-custody converters. Dump writes compact text without
 * ASCII escaping and replaces invalid UTF-8. Each Serialize overload depends only on its record.
 */
#include "agent/json/agent_json_context.h"

#include <nlohmann/json.hpp>

#include "shared/keys/key_custody_json_converters.h"

namespace Varnel::Agent::Json {
namespace {

using OrderedJson = nlohmann::ordered_json;
using Shared::Keys::AgentIdentityCustodyProfileKindJsonConverter;
using Shared::Keys::CertificateKeyAlgorithmKindJsonConverter;

// An empty optional becomes JSON null, so the key is still written.
OrderedJson OptionalText(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Compact UTF-8; bytes that are not valid UTF-8 become U+FFFD instead of
// failing the request.
std::string Dump(const OrderedJson& json) { return json.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

// All six subject keys are always written; this object is also reused as the nested object of an
// issue request.
OrderedJson ToJson(const Http::AgentCsrSubjectOverrideRequest& request) {
  OrderedJson json = OrderedJson::object();
  json["organization"] = OptionalText(request.Organization);
  json["organizational_unit"] = OptionalText(request.OrganizationalUnit);
  json["locality"] = OptionalText(request.Locality);
  json["state"] = OptionalText(request.State);
  json["country"] = OptionalText(request.Country);
  json["common_name"] = OptionalText(request.CommonName);
  return json;
}

}  // namespace

std::string AgentJsonContext::Serialize(const Http::AgentEnrollRequest& request) {
  OrderedJson json = OrderedJson::object();
  json["token"] = request.Token;
  json["csr_pem"] = request.CsrPem;
  // An absent profile is written as null; a present one goes through the converter, which throws
  // JsonError for an unknown value.
  json["custody_profile"] = request.CustodyProfile
                                ? OrderedJson(AgentIdentityCustodyProfileKindJsonConverter::Write(*request.CustodyProfile))
                                : OrderedJson(nullptr);
  json["public_key_fingerprint_sha256"] = request.PublicKeyFingerprintSha256;
  json["node_fingerprint"] = request.NodeFingerprint;
  return Dump(json);
}

std::string AgentJsonContext::Serialize(const Http::AgentCredentialRenewRequest& request) {
  OrderedJson json = OrderedJson::object();
  json["csr_pem"] = request.CsrPem;
  return Dump(json);
}

std::string AgentJsonContext::Serialize(const Http::AgentCredentialRotateRequest& request) {
  OrderedJson json = OrderedJson::object();
  json["csr_pem"] = request.CsrPem;
  // Here the profile is required, so an unknown value always throws before anything is returned.
  json["custody_profile"] = AgentIdentityCustodyProfileKindJsonConverter::Write(request.CustodyProfile);
  json["public_key_fingerprint_sha256"] = request.PublicKeyFingerprintSha256;
  return Dump(json);
}

std::string AgentJsonContext::Serialize(const Http::AgentCsrSubjectOverrideRequest& request) {
  return Dump(ToJson(request));
}

std::string AgentJsonContext::Serialize(const Http::AgentCertificateIssueRequest& request) {
  OrderedJson json = OrderedJson::object();
  json["primary_dns_name"] = request.PrimaryDNSName;
  // Null when no CSR is set, as in the server-generated-key case in the tests.
  json["csr_pem"] = OptionalText(request.CsrPem);
  json["generate_key_on_server"] = request.GenerateKeyOnServer;
  json["key_algorithm"] = CertificateKeyAlgorithmKindJsonConverter::Write(request.KeyAlgorithm);
  // Either the full six-key subject object or null.
  json["csr_subject_overrides"] = request.CsrSubjectOverrides ? ToJson(*request.CsrSubjectOverrides) : OrderedJson(nullptr);
  return Dump(json);
}

std::string AgentJsonContext::Serialize(const Http::AgentRecordIssueDenialRequest& request) {
  OrderedJson json = OrderedJson::object();
  json["primary_dns_name"] = request.PrimaryDNSName;
  json["deny_reason"] = request.DenyReason;
  return Dump(json);
}

}  // namespace Varnel::Agent::Json
