// Keeps the outcome of a playbook that ran until the server has accepted its
// report, so a report lost on the way (a failed POST, a non-2xx answer, an
// agent stopped before it could send) is sent again instead of the playbook
// being run a second time.
//
// The outcome is the report body itself, written before the report is sent
// to "cloud-host-provision-outcome.json" in the agent's state directory
// ("state" beside the identity directory) through a temporary file and a
// rename, mode 0600 in a 0700 directory. It is removed once a report is
// accepted, or when the server no longer waits for that task.
//
// Used by the provisioning worker's thread only; not thread-safe.
#ifndef VARNEL_AGENT_PROVISIONING_CLOUD_HOST_PROVISION_OUTCOME_STORE_H_
#define VARNEL_AGENT_PROVISIONING_CLOUD_HOST_PROVISION_OUTCOME_STORE_H_

#include <filesystem>
#include <optional>
#include <string_view>

#include "shared/api/cloud/cloud_contracts.h"
#include "shared/configuration/client_config.h"

namespace Varnel::Agent::Provisioning {

class CloudHostProvisionOutcomeStore {
 public:
  static constexpr std::string_view kFileName = "cloud-host-provision-outcome.json";

  explicit CloudHostProvisionOutcomeStore(std::filesystem::path state_directory);

  // The state directory of a configuration: "state" in the parent directory
  // of the identity directory.
  static std::filesystem::path ResolveStateDirectory(const Shared::Configuration::ClientConfig& config);

  const std::filesystem::path& Path() const { return path_; }

  // The kept outcome, or nothing when none is kept. A file that cannot be
  // read or is not a report with both ids and a known outcome throws
  // (IoError, JsonError or InvalidStateError).
  std::optional<Shared::Api::Cloud::ReportCloudHostProvisionRequest> Load() const;

  // Replaces the kept outcome atomically; IoError on failure.
  void Save(const Shared::Api::Cloud::ReportCloudHostProvisionRequest& report) const;

  // Forgets the kept outcome (no file is fine); IoError on failure.
  void Remove() const;

 private:
  std::filesystem::path path_;
};

}  // namespace Varnel::Agent::Provisioning

#endif  // VARNEL_AGENT_PROVISIONING_CLOUD_HOST_PROVISION_OUTCOME_STORE_H_
