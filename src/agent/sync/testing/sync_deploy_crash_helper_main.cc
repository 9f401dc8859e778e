// The process the crash test kills: it deploys ever-changing certificate
// material through the real deployment code until it is killed.
//
//   varnel_sync_deploy_crash_helper <deploy root> <versions dir> <versions> <certificates>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "agent/sync/testing/deploy_crash_material.h"
#include "shared/configuration/client_config.h"
#include "shared/diagnostics/logger.h"

int main(int argc, char** argv) {
  using namespace Varnel::Agent::Sync;
  if (argc != 5) return 2;
  std::filesystem::path root = argv[1];
  int versions = std::atoi(argv[3]);
  int certificates = std::atoi(argv[4]);
  CrashTest::VersionedMaterialClient client{std::filesystem::path(argv[2])};
  Varnel::Shared::Configuration::ClientConfig config;
  config.ServerUrl = "https://crash.test";
  config.KeyCustody = "software_sealed";
  CertificateArtifactSync sync([&client]() -> Varnel::Shared::Http::IHttpClient& { return client; }, config,
                               *Varnel::Shared::Diagnostics::NullLogger::Instance());
  auto stamp = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (long cycle = 0;; ++cycle) {
    client.SetVersion(static_cast<int>(cycle % versions), stamp + std::chrono::seconds(cycle));
    CrashTest::DeployAll(sync, root, certificates);
    // Tell the test once the first deployment is complete, so its random
    // kill delay falls on later deployments whatever the start-up costs.
    if (cycle == 0 && ::write(STDOUT_FILENO, "r", 1) != 1) return 3;
  }
}
