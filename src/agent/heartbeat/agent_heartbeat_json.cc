/*
 * Turns the heartbeat's status report into compact JSON text and reads the server's list of
 * enabled services back from the answer. SerializeRequest writes its fields in a fixed order and
 * writes an absent summary as null. ReadEnabledServices returns nothing when the list is absent
 * and throws JsonError when the text or the list is malformed, so callers can tell a missing
 * instruction from a broken one.
 */
#include "agent/heartbeat/agent_heartbeat_json.h"

#include <nlohmann/json.hpp>

#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Heartbeat {

using Shared::Hosting::AgentHeartbeatServiceKind;
using Shared::Hosting::AgentHeartbeatServiceKindExtensions;
using Shared::Hosting::AgentHeartbeatServiceStateExtensions;

namespace {
constexpr std::string_view kServiceWords = "service must be one of: certificate_sync, tovrin_mesh.";
}  // namespace

std::string AgentHeartbeatJsonContext::SerializeRequest(const Shared::Hosting::ReportAgentStatusRequest& request) {
  // Starting from an empty array means a report with no rows still writes "services":[] rather
  // than null.
  nlohmann::ordered_json services = nlohmann::ordered_json::array();
  for (const auto& row : request.Services) {
    nlohmann::ordered_json item;
    item["service"] = std::string(AgentHeartbeatServiceKindExtensions::ToWireValue(row.Service));
    item["state"] = std::string(AgentHeartbeatServiceStateExtensions::ToWireValue(row.State));
    item["summary"] = row.Summary.has_value() ? nlohmann::ordered_json(*row.Summary) : nlohmann::ordered_json();
    services.push_back(std::move(item));
  }
  // ordered_json keeps insertion order, so the keys always come out in the order written here; the
  // tests compare the text exactly.
  nlohmann::ordered_json body;
  body["tpm_pkcs11_available"] = request.TpmPkcs11Available;
  body["tpm_seal_available"] = request.TpmSealAvailable;
  body["services"] = std::move(services);
  // Summaries are server-bound text; invalid UTF-8 is replaced, not fatal.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::vector<AgentHeartbeatServiceKind>> AgentHeartbeatJsonContext::ReadEnabledServices(
    std::string_view json) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception&) {
    throw Shared::Diagnostics::JsonError("The heartbeat response is not valid JSON.");
  }
  // A literal null body is treated like a missing list, not as an error.
  if (document.is_null()) return std::nullopt;
  if (!document.is_object()) throw Shared::Diagnostics::JsonError("The heartbeat response is not a JSON object.");
  const auto list = document.find("enabled_services");
  if (list == document.end() || list->is_null()) return std::nullopt;
  if (!list->is_array()) throw Shared::Diagnostics::JsonError("enabled_services must be an array.");
  std::vector<AgentHeartbeatServiceKind> services;
  services.reserve(list->size());
  for (const auto& element : *list) {
    // One bad element rejects the whole list; no partial list is returned.
    AgentHeartbeatServiceKind kind{};
    if (!element.is_string() ||
        !AgentHeartbeatServiceKindExtensions::TryParseWireValue(element.get_ref<const std::string&>(), kind)) {
      throw Shared::Diagnostics::JsonError(std::string(kServiceWords));
    }
    services.push_back(kind);
  }
  return services;
}

}  // namespace Varnel::Agent::Heartbeat
