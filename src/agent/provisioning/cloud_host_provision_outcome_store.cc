/*
 * Keeps one provisioning report as a JSON file at a fixed path in the state directory. Save writes
 * it atomically, Load reads it back and rejects anything that is not a deliverable report, and
 * Remove deletes it. ResolveStateDirectory derives that directory from the configured identity
 * path.
 */
#include "agent/provisioning/cloud_host_provision_outcome_store.h"

#include <string>
#include <system_error>
#include <vector>

#include "shared/api/cloud/cloud_json_context.h"
#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/key_file_writer.h"

namespace Varnel::Agent::Provisioning {
namespace {

namespace fs = std::filesystem;
using Shared::Api::Cloud::CloudJsonContext;
using Shared::Api::Cloud::kEmptyGuid;
using Shared::Api::Cloud::ReportCloudHostProvisionRequest;

}  // namespace

CloudHostProvisionOutcomeStore::CloudHostProvisionOutcomeStore(fs::path state_directory)
    : path_(std::move(state_directory) / kFileName) {}

fs::path CloudHostProvisionOutcomeStore::ResolveStateDirectory(const Shared::Configuration::ClientConfig& config) {
  fs::path identity = Shared::Configuration::AgentIdentityPathResolver::ResolveIdentityPath(config);
  // "/var/lib/varnel-agent/identity/" names the same directory as without "/".
  if (!identity.has_filename()) identity = identity.parent_path();
  // Example: the identity path /var/lib/varnel-agent/identity gives the state directory
  // /var/lib/varnel-agent/state.
  return identity.parent_path() / "state";
}

std::optional<ReportCloudHostProvisionRequest> CloudHostProvisionOutcomeStore::Load() const {
  std::error_code error;
  // The error_code form separates a file that is absent, which means no outcome, from one whose
  // existence cannot be checked, which throws.
  if (!fs::exists(path_, error)) {
    if (error) throw Shared::Diagnostics::IoError("The kept provisioning outcome could not be read: " + error.message() + ".");
    return std::nullopt;
  }
  const std::vector<std::uint8_t> bytes = Shared::Keys::KeyFileWriter::ReadAll(path_);
  auto report = CloudJsonContext::ReadReportCloudHostProvisionRequest(std::string(bytes.begin(), bytes.end()));
  // A report whose host or task id equals kEmptyGuid, or whose outcome is neither kCompleted nor
  // kFailed, is rejected the same way as unparsable JSON.
  if (!report || report->IdHost == kEmptyGuid || report->IdTask == kEmptyGuid ||
      (report->Outcome != ReportCloudHostProvisionRequest::kCompleted &&
       report->Outcome != ReportCloudHostProvisionRequest::kFailed)) {
    throw Shared::Diagnostics::InvalidStateError("The kept provisioning outcome is not a complete report.");
  }
  return report;
}

void CloudHostProvisionOutcomeStore::Save(const ReportCloudHostProvisionRequest& report) const {
  Shared::Keys::KeyFileWriter::WriteAtomically(path_, CloudJsonContext::Serialize(report));
}

void CloudHostProvisionOutcomeStore::Remove() const {
  std::error_code error;
  // Removing a file that does not exist sets no error, so forgetting the outcome twice does not
  // throw.
  fs::remove(path_, error);
  if (error) throw Shared::Diagnostics::IoError("The kept provisioning outcome could not be removed: " + error.message() + ".");
}

}  // namespace Varnel::Agent::Provisioning
