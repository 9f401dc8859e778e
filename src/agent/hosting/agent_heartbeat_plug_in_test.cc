/*
 * Runs the plugged-in heartbeat and identity renewal under the real launcher against a test
 * server, with a manual sleeper driving time. Fake workers fill the sync and mesh slots. The test
 * then follows one heartbeat, one renewal wake-up and the stop sequence, and checks worker states
 * and log lines.
 */
#include "agent/hosting/agent_heartbeat_plug_in.h"

#include <gtest/gtest.h>

#include "agent/hosting/agent_background_worker_launcher.h"
#include "agent/hosting/fake_instructed_worker.h"
#include "agent/identity/agent_identity_test_identity.h"
#include "shared/hosting/manual_worker_sleeper.h"
#include "testing/server/heartbeat_routes.h"
#include "testing/support/log_capture.h"

namespace Varnel::Agent::Hosting {
namespace {

using namespace std::chrono_literals;

class CapturingLoggers final : public Shared::Diagnostics::ILoggerProvider {
 public:
  // Every category gets the same logger, so all components write into the one capture.
  explicit CapturingLoggers(std::shared_ptr<Shared::Diagnostics::ILogger> logger) : logger_(std::move(logger)) {}
  std::shared_ptr<Shared::Diagnostics::ILogger> CreateLogger(std::string_view) override { return logger_; }

 private:
  std::shared_ptr<Shared::Diagnostics::ILogger> logger_;
};

// The plugged-in workers under the real launcher: the heartbeat beats first
// and switches sync and the mesh on, identity renewal waits its 15 seconds,
// and the stop sequence stops both through the controller before the
// always-on workers.
TEST(AgentHeartbeatPlugInTest, LauncherRunsHeartbeatAndRenewalAndStopsSyncThroughTheController) {
  Testing::TempDir temp;
  Testing::TestServer server;
  Testing::TestHeartbeatRoutes routes(server);
  // Both services are enabled in every answer, so the first heartbeat should switch on sync and
  // the mesh.
  routes.SetDefaultAnswer(Testing::TestResponse::Json(200, R"({"enabled_services":["certificate_sync","tovrin_mesh"]})"));
  auto identity = Identity::MakeTestAgentIdentity(temp.Path(), server);
  Testing::LogCapture log;

  // config_path is left empty: the plug-in reads ConfigPath from the configuration instead.
  AgentHostContext context{Shared::Hosting::HostConfiguration().Set("ConfigPath", identity->config_path.string()),
                           std::make_shared<CapturingLoggers>(log.Logger())};
  auto sleeper = std::make_shared<Shared::Hosting::ManualWorkerSleeper>();
  Shared::Hosting::AgentServiceStatusRegistry registry;
  const AgentHeartbeatPlugInHost plug_in_host{identity->Host(), Shared::Hosting::WorkerThreadDelay(sleeper), &registry};
  EXPECT_EQ(AgentHeartbeatPlugIn::ResolveWorkerConfigPath(context, identity->Host()), identity->config_path.string());

  AgentSharedServices services;
  // The fakes go in before the plug-in runs because the controller takes slots 1 and 6 when it is
  // built.
  auto sync = std::make_shared<FakeInstructedWorker>("CertificateSyncService");
  services.certificate_sync = sync;
  auto mesh = std::make_shared<FakeInstructedWorker>("TovrinMeshWorker");
  services.tovrin_mesh = mesh;
  AgentHeartbeatPlugIn::BuildIdentityRenewal(context, services, plug_in_host);
  AgentHeartbeatPlugIn::BuildInstructedServicesAndHeartbeat(context, services, plug_in_host);
  // Only these two come back: provisioning and the terminal channel stay null. Heartbeat comes
  // first in start order.
  ASSERT_EQ(services.AlwaysOnWorkers(),
            (std::vector<std::shared_ptr<Shared::Hosting::DedicatedThreadWorker>>{services.heartbeat,
                                                                                   services.identity_renewal}));

  AgentBackgroundWorkerLauncher launcher(services.AlwaysOnWorkers(), services.instructed_services, log.Logger(), 5s);
  std::stop_source host;
  launcher.Start(host.get_token());
  ASSERT_TRUE(sleeper->WaitForSleepers(2));  // both start-up jitters
  sleeper->Advance(3s);
  // The heartbeat has beaten once and waits 60 s; renewal waits 15 s.
  ASSERT_TRUE(sleeper->WaitForRequests(4));
  ASSERT_TRUE(sleeper->WaitForSleepers(2));
  EXPECT_EQ(routes.Heartbeats().size(), 1u);
  EXPECT_TRUE(sync->IsRunning());
  EXPECT_TRUE(mesh->IsRunning());
  sleeper->Advance(15s);  // renewal cycle: nothing due
  // The fifth request is renewal sleeping again. Fifteen seconds do not reach the heartbeat's 60,
  // so it still has beaten once.
  ASSERT_TRUE(sleeper->WaitForRequests(5));
  ASSERT_TRUE(sleeper->WaitForSleepers(2));
  // No credential exchange shows that the renewal cycle found nothing due.
  EXPECT_TRUE(routes.CredentialExchanges().empty());

  // The host token is cancelled first; Stop then runs the stop sequence, in which the controller
  // stops sync and the mesh.
  host.request_stop();
  launcher.Stop();
  EXPECT_FALSE(sync->IsRunning());
  EXPECT_FALSE(mesh->IsRunning());
  EXPECT_FALSE(services.heartbeat->IsRunning());
  EXPECT_FALSE(services.identity_renewal->IsRunning());
  const auto lines = log.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "agent heartbeat running (interval 60s)"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "certificate sync service stopped (not in enabled_services)"),
            lines.end());
  // On failure, the full captured log is printed to show which warning appeared.
  EXPECT_EQ(log.Count("WARN"), 0u) << log.Joined();
}

}  // namespace
}  // namespace Varnel::Agent::Hosting
