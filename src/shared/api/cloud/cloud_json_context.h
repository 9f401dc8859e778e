// The JSON binding of the cloud records (cloud_contracts.h).
//
// Writing: snake_case members in declaration order, a member without a value
// as null, no indentation, UTF-8 (bytes that are not valid UTF-8 become
// U+FFFD rather than failing the request).
//
// Reading: members are matched exactly and case-sensitively in any order,
// unknown members are ignored and a missing member keeps its default. A
// member of the wrong JSON type, a GUID that is not 8-4-4-4-12 hex text, a
// status word outside its set or text that is not JSON is a JsonError with
// one sentence naming the member. A JSON null document reads as no record.
//
// Stateless; any thread.
#ifndef VARNEL_SHARED_API_CLOUD_CLOUD_JSON_CONTEXT_H_
#define VARNEL_SHARED_API_CLOUD_CLOUD_JSON_CONTEXT_H_

#include <optional>
#include <string>
#include <string_view>

#include "shared/api/cloud/cloud_contracts.h"

namespace Varnel::Shared::Api::Cloud {

class CloudJsonContext {
 public:
  CloudJsonContext() = delete;

  // What the bodies are posted with over the signed mutual-TLS client.
  static constexpr std::string_view kContentType = "application/json";

  static std::string Serialize(const ClaimCloudHostProvisionRequest& request);
  static std::string Serialize(const ReportCloudHostProvisionRequest& request);

  static std::optional<AgentCloudStatusResponse> ReadAgentCloudStatusResponse(std::string_view json);
  static std::optional<ClaimCloudHostProvisionResponse> ReadClaimCloudHostProvisionResponse(std::string_view json);
  static std::optional<ReportCloudHostProvisionRequest> ReadReportCloudHostProvisionRequest(std::string_view json);
};

}  // namespace Varnel::Shared::Api::Cloud

#endif  // VARNEL_SHARED_API_CLOUD_CLOUD_JSON_CONTEXT_H_
