// The provisioning worker under the real launcher: a stop during a playbook
// outlasts the worker's join, the remaining steps still run, and the outcome
// that could not be reported is kept for the next start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/configuration/agent_config_bootstrap.h"
#include "agent/hosting/agent_background_worker_launcher.h"
#include "agent/identity/testing/agent_identity_test_identity.h"
#include "agent/provisioning/cloud_host_provision_worker.h"
#include "shared/hosting/testing/manual_worker_sleeper.h"
#include "testing/server/cloud_routes.h"
#include "testing/support/log_capture.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Provisioning {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


TEST(CloudHostProvisionLaunchTest, AStopDuringAPlaybookOutlastsTheJoinAndThePlaybookRunsToItsEnd) {
  Testing::TempDir temp;
  Testing::TestServer server;
  Testing::TestCloudRoutes routes(server);
  auto identity = Identity::MakeTestAgentIdentity(temp.Path(), server);
  const fs::path ran = temp / "ran";
  // The first step tells the test it runs through one pipe and waits for
  // the word to go on from another.
  const fs::path running = temp / "running";
  const fs::path go = temp / "go";
  ASSERT_EQ(::mkfifo(running.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  routes.SetProvisioning("3f2504e0-4f89-11d3-9a0c-0305e82c3301", "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d", "p",
                         {{"wait", "echo wait >> '" + ran.string() + "'; echo >> '" + running.string() +
                                       "'; exec 3<> '" + go.string() + "'; read -t 60 word <&3"},
                          {"after", "echo after >> '" + ran.string() + "'"}});

  Testing::LogCapture log;
  auto sleeper = std::make_shared<Shared::Hosting::ManualWorkerSleeper>();
  CloudHostProvisionHost host;
  host.validator = std::make_shared<Configuration::AgentConfigBootstrap>(identity->Host());
  host.key_host = identity->Host().key_host;
  host.os_release_path = temp / "no-os-release";
  host.delay = Shared::Hosting::WorkerThreadDelay(sleeper);
  auto worker = std::make_shared<CloudHostProvisionWorker>(log.Logger(), identity->config_path.string(), host);

  Hosting::AgentBackgroundWorkerLauncher launcher({worker}, nullptr, log.Logger(), 50ms);
  std::stop_source host_stopping;
  launcher.Start(host_stopping.get_token());
  ASSERT_TRUE(sleeper->WaitForSleepers(1));
  sleeper->Advance(3s);  // start-up jitter
  ASSERT_TRUE(sleeper->WaitForRequests(2));
  ASSERT_TRUE(sleeper->WaitForSleepers(1));
  sleeper->Advance(CloudHostProvisionWorker::kStartDelay);
  std::ifstream(running).get();  // returns once the first step runs

  host_stopping.request_stop();
  launcher.Stop();
  EXPECT_TRUE(log.Contains("WARN: Worker thread CloudHostProvisionWorker did not stop within 0.05s.")) << log.Joined();
  EXPECT_TRUE(worker->IsRunning());

  std::ofstream(go) << "go\n";
  // The abandoned thread ends once the playbook is through.
  Testing::PollUntil([&] { return !worker->IsRunning(); }, Testing::Scaled(20s), 10ms);
  ASSERT_FALSE(worker->IsRunning());
  EXPECT_EQ(Testing::ReadFile(ran), "wait\nafter\n");
  EXPECT_TRUE(routes.Reports().empty());  // the report was cancelled with the stop...
  EXPECT_TRUE(fs::exists(temp / "state" / "cloud-host-provision-outcome.json"));  // ...and is kept
  EXPECT_FALSE(log.Contains("Cloud Host provision cycle failed")) << log.Joined();
}

}  // namespace
}  // namespace Varnel::Agent::Provisioning
