// For the crash test only: certificate material on disk in numbered
// versions ("<versions>/<v>/<name>/<type>.pem"), served to the real
// deployment code (CertificateArtifactSync) through an in-memory IHttpClient
// that answers download URLs with the material of the current version and a
// Last-Modified time. The helper process and the test share it.
// Header-only; single-threaded use.
#ifndef VARNEL_AGENT_SYNC_TESTING_DEPLOY_CRASH_MATERIAL_H_
#define VARNEL_AGENT_SYNC_TESTING_DEPLOY_CRASH_MATERIAL_H_

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shared/http/http_client.h"
#include "agent/sync/certificate_artifact_sync.h"
#include "agent/sync/http_date.h"
#include "agent/sync/ordered_deployments.h"
#include "shared/diagnostics/logger.h"

namespace Varnel::Agent::Sync::CrashTest {

inline const std::vector<std::string>& Types() {
  static const std::vector<std::string> types{"fullchain", "privkey", "cert"};
  return types;
}

inline std::string Name(int index) { return "cert-" + std::to_string(index) + ".crash.test"; }

inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Serves version `version` of every certificate.
class VersionedMaterialClient final : public Shared::Http::IHttpClient {
 public:
  explicit VersionedMaterialClient(std::filesystem::path versions) : versions_(std::move(versions)) {}

  void SetVersion(int version, std::chrono::sys_seconds last_modified) {
    version_ = version;
    last_modified_ = last_modified;
  }

  Shared::Http::HttpResponse Send(const Shared::Http::HttpRequest& request, std::stop_token) override {
    // ".../certificates/<name>/download?type=<type>"
    const std::string& url = request.url;
    std::size_t start = url.find("/certificates/") + 14;
    std::string name = url.substr(start, url.find("/download") - start);
    std::string type = url.substr(url.find("?type=") + 6);
    Shared::Http::HttpResponse response;
    response.status = 200;
    response.body = ReadAll(versions_ / std::to_string(version_) / name / (type + ".pem"));
    response.headers.push_back({"Last-Modified", HttpDate::Format(last_modified_)});
    return response;
  }

 private:
  std::filesystem::path versions_;
  int version_ = 0;
  std::chrono::sys_seconds last_modified_{};
};

// One deployment cycle of every certificate through the real code, with
// the cycle's writer threads.
inline void DeployAll(CertificateArtifactSync& sync, const std::filesystem::path& root, int certificates) {
  std::vector<Artifact> artifacts;
  for (const auto& type : Types()) artifacts.push_back(Artifact{type, type + ".pem"});
  // As the sync cycle does: several certificates being flushed at once.
  OrderedDeployments deployments(*Shared::Diagnostics::NullLogger::Instance());
  sync.UseDeployments(&deployments);
  for (int i = 0; i < certificates; ++i) {
    deployments.BeginCertificate();
    sync.SyncCertificateAsync("", Name(i), root / Name(i), artifacts, nullptr, "server_generated", {});
    deployments.Settle(false);
  }
  deployments.Settle(true);
  sync.UseDeployments(nullptr);
}

}  // namespace Varnel::Agent::Sync::CrashTest

#endif  // VARNEL_AGENT_SYNC_TESTING_DEPLOY_CRASH_MATERIAL_H_
