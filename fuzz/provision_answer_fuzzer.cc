// The provisioning worker's server answers: the cloud status and the
// provision claim (with its playbook steps); the kept provision outcome,
// read from its file; and the os-release file the claim is built from. A
// kept outcome that loads writes back to the same outcome.
#include "agent/provisioning/cloud_host_os_release.h"
#include "agent/provisioning/cloud_host_provision_outcome_store.h"
#include "fuzz/fuzz_support.h"
#include "shared/api/cloud/cloud_json_context.h"

using namespace Varnel;
using Agent::Provisioning::CloudHostOsRelease;
using Agent::Provisioning::CloudHostProvisionOutcomeStore;
using Shared::Api::Cloud::CloudJsonContext;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = Fuzz::AsText(data, size);
  Fuzz::RefusalsAllowed([&] { CloudJsonContext::ReadAgentCloudStatusResponse(text); });
  Fuzz::RefusalsAllowed([&] {
    if (auto claim = CloudJsonContext::ReadClaimCloudHostProvisionResponse(text)) {
      if (claim->IdHost.size() != 36 || claim->IdTask.size() != 36) __builtin_trap();
    }
  });
  Fuzz::RefusalsAllowed([&] {
    auto report = CloudJsonContext::ReadReportCloudHostProvisionRequest(text);
    if (!report) return;
    const std::string again = CloudJsonContext::Serialize(*report);
    if (again.find("\xEF\xBF\xBD") == std::string::npos &&
        CloudJsonContext::ReadReportCloudHostProvisionRequest(again) != report) {
      __builtin_trap();
    }
  });

  const auto& directory = Fuzz::FreshScratchDirectory();
  Fuzz::WriteFile(directory / CloudHostProvisionOutcomeStore::kFileName, text);
  Fuzz::RefusalsAllowed([&] {
    CloudHostProvisionOutcomeStore store(directory);
    if (auto kept = store.Load()) {
      store.Save(*kept);
      if (store.Load() != kept) __builtin_trap();
    }
  });
  Fuzz::WriteFile(directory / "os-release", text);
  const CloudHostOsRelease release = CloudHostOsRelease::Read(directory / "os-release");
  if (release.Id.size() > CloudHostOsRelease::kMaxBytes) __builtin_trap();
  CloudJsonContext::Serialize(Shared::Api::Cloud::ClaimCloudHostProvisionRequest{release.Id, release.VersionCodename});
  return 0;
}
