/*
 * Turns the cloud records into JSON text and reads them back. Writing builds an ordered JSON
 * object member by member, so the members come out in source order, and then dumps it compactly.
 * Each reader parses the text once through Parse and returns no record for a JSON null document.
 * It then reads the members it knows through kMembers or the local ReadText helpers. The first bad
 * member throws a JsonError, so a reader returns either a whole record or nothing.
 */
#include "shared/api/cloud/cloud_json_context.h"

#include <nlohmann/json.hpp>

#include "shared/api/json_member_reader.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Api::Cloud {
namespace {

using Diagnostics::JsonError;
using Json = nlohmann::json;
using Shared::Api::JsonMemberReader;
using OrderedJson = nlohmann::ordered_json;

std::string Dump(const OrderedJson& json) { return json.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

// The document, or JsonError naming what was being read.
Json Parse(std::string_view text, std::string_view what) {
  // With exceptions switched off, bad or empty text gives a discarded value instead of a parse
  // exception, and the next line turns that into a one-sentence JsonError.
  Json json = Json::parse(text.begin(), text.end(), nullptr, false);
  if (json.is_discarded()) throw JsonError("The " + std::string(what) + " is not valid JSON.");
  // A null document is let through so that the caller can return no record, while an array, a
  // string or a number is refused.
  if (!json.is_null() && !json.is_object()) throw JsonError("The " + std::string(what) + " is not a JSON object.");
  return json;
}

std::string Sentence(std::string_view name, std::string_view expected) {
  return std::string(name) + " must be " + std::string(expected) + ".";
}

// "<name> must be a string.", "<name> must be a GUID."
constexpr JsonMemberReader kMembers(Sentence, "a GUID");

const Json* Member(const Json& object, const char* name) { return JsonMemberReader::Find(object, name); }

// A string member; null reads as absent (the default).
void ReadText(const Json& object, const char* name, std::optional<std::string>& target) {
  kMembers.ReadOptionalString(object, name, target);
}

// An absent member and a null both leave an empty string here. For example, a step with "label":
// null reads with the label "".
void ReadText(const Json& object, const char* name, std::string& target) {
  std::optional<std::string> text;
  ReadText(object, name, text);
  target = text.value_or(std::string());
}

CloudHostProvisionStepResponse ReadStep(const Json& value) {
  // An element that is not an object, null included, makes the whole claim fail.
  if (!value.is_object()) throw JsonError("Each of steps must be a JSON object.");
  CloudHostProvisionStepResponse step;
  ReadText(value, "label", step.Label);
  ReadText(value, "script", step.Script);
  return step;
}

}  // namespace

std::string CloudJsonContext::Serialize(const ClaimCloudHostProvisionRequest& request) {
  OrderedJson json = OrderedJson::object();
  json["os_id"] = request.OsId;
  json["os_version_codename"] = request.OsVersionCodename;
  return Dump(json);
}

std::string CloudJsonContext::Serialize(const ReportCloudHostProvisionRequest& request) {
  OrderedJson json = OrderedJson::object();
  json["id_host"] = request.IdHost;
  json["id_task"] = request.IdTask;
  json["outcome"] = request.Outcome;
  json["error"] = request.Error ? OrderedJson(*request.Error) : OrderedJson(nullptr);
  return Dump(json);
}

std::optional<AgentCloudStatusResponse> CloudJsonContext::ReadAgentCloudStatusResponse(std::string_view text) {
  const Json json = Parse(text, "cloud status answer");
  if (json.is_null()) return std::nullopt;
  AgentCloudStatusResponse status;
  if (const Json* enabled = Member(json, "enabled")) {
    // A null enabled is refused because null is not a boolean; only an absent member keeps the
    // default false.
    if (!enabled->is_boolean()) throw JsonError("enabled must be true or false.");
    status.Enabled = enabled->get<bool>();
  }
  kMembers.ReadOptionalGuid(json, "id_host", status.IdHost);
  // An absent or null status leaves the field empty. A string goes through Read, so " PROVISIONING
  // " reads as Provisioning and "" is refused with kInvalidWord.
  if (const Json* word = Member(json, "provision_status"); word != nullptr && !word->is_null()) {
    if (!word->is_string()) throw JsonError(std::string(CloudHostProvisionStatusJsonConverter::kInvalidWord));
    status.ProvisionStatus = CloudHostProvisionStatusJsonConverter::Read(word->get_ref<const std::string&>());
  }
  kMembers.ReadOptionalGuid(json, "id_provisioning_task", status.IdProvisioningTask);
  ReadText(json, "provision_playbook_id", status.ProvisionPlaybookId);
  return status;
}

std::optional<ClaimCloudHostProvisionResponse> CloudJsonContext::ReadClaimCloudHostProvisionResponse(
    std::string_view text) {
  const Json json = Parse(text, "provision claim answer");
  if (json.is_null()) return std::nullopt;
  ClaimCloudHostProvisionResponse claim;
  // These use the required ReadGuid, so a null is refused as not a GUID, while an absent member
  // keeps kEmptyGuid.
  kMembers.ReadGuid(json, "id_host", claim.IdHost);
  kMembers.ReadGuid(json, "id_task", claim.IdTask);
  ReadText(json, "playbook_id", claim.PlaybookId);
  if (const Json* steps = Member(json, "steps"); steps != nullptr && !steps->is_null()) {
    if (!steps->is_array()) throw JsonError("steps must be a list.");
    // The list is engaged before any element is read, so "steps": [] gives an empty list, which is
    // not the same as an absent or null steps member.
    claim.Steps.emplace();
    claim.Steps->reserve(steps->size());
    for (const Json& step : *steps) claim.Steps->push_back(ReadStep(step));
  }
  return claim;
}

std::optional<ReportCloudHostProvisionRequest> CloudJsonContext::ReadReportCloudHostProvisionRequest(
    std::string_view text) {
  const Json json = Parse(text, "provision report");
  if (json.is_null()) return std::nullopt;
  ReportCloudHostProvisionRequest report;
  kMembers.ReadGuid(json, "id_host", report.IdHost);
  kMembers.ReadGuid(json, "id_task", report.IdTask);
  // Any string is taken as the outcome, and a null error leaves Error empty, as it is written for
  // a completed report.
  ReadText(json, "outcome", report.Outcome);
  ReadText(json, "error", report.Error);
  return report;
}

}  // namespace Varnel::Shared::Api::Cloud
