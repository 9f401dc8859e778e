// The JSON records the cloud-host provisioning worker exchanges with the
// server: the cloud status of "/clients/me/cloud", the provision claim with
// its answer and steps, and the provision report. GUIDs are held as their
// canonical text (36 lower-case hyphenated characters); an absent GUID that
// is not optional is kEmptyGuid. CloudJsonContext reads and writes them.
//
// Plain values; any thread.
#ifndef VARNEL_SHARED_API_CLOUD_CLOUD_CONTRACTS_H_
#define VARNEL_SHARED_API_CLOUD_CLOUD_CONTRACTS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/api/cloud/cloud_host_provision_status.h"

namespace Varnel::Shared::Api::Cloud {

inline constexpr std::string_view kEmptyGuid = "00000000-0000-0000-0000-000000000000";

// The answer of GET "/clients/me/cloud" (read by the agent).
struct AgentCloudStatusResponse {
  bool Enabled = false;
  std::optional<std::string> IdHost;
  std::optional<CloudHostProvisionStatus> ProvisionStatus;
  std::optional<std::string> IdProvisioningTask;
  std::optional<std::string> ProvisionPlaybookId;  // not used by the agent
};

// The body of POST "/clients/me/cloud/provision-claim" (written by the agent).
struct ClaimCloudHostProvisionRequest {
  std::string OsId;               // ID of /etc/os-release; empty when unknown
  std::string OsVersionCodename;  // VERSION_CODENAME; empty when unknown
};

// One step of a playbook.
struct CloudHostProvisionStepResponse {
  std::string Label;   // the step's name in error texts
  std::string Script;  // a bash script
};

// The answer of the claim (read).
struct ClaimCloudHostProvisionResponse {
  std::string IdHost{kEmptyGuid};
  std::string IdTask{kEmptyGuid};
  std::optional<std::string> PlaybookId;
  // The steps in execution order; absent when the answer has none or null.
  std::optional<std::vector<CloudHostProvisionStepResponse>> Steps;
};

// The body of POST "/clients/me/cloud/provision-report" (written).
struct ReportCloudHostProvisionRequest {
  static constexpr std::string_view kCompleted = "completed";
  static constexpr std::string_view kFailed = "failed";

  std::string IdHost{kEmptyGuid};
  std::string IdTask{kEmptyGuid};
  std::string Outcome;               // kCompleted or kFailed
  std::optional<std::string> Error;  // null when completed

  friend bool operator==(const ReportCloudHostProvisionRequest&, const ReportCloudHostProvisionRequest&) = default;
};

}  // namespace Varnel::Shared::Api::Cloud

#endif  // VARNEL_SHARED_API_CLOUD_CLOUD_CONTRACTS_H_
