// The sync worker on its own thread against the loopback test server, with
// every pause on a manual clock: cadence, quick retry, SIGHUP, status rows
// and the log lines of the loop.
#include "agent/sync/certificate_sync_service.h"

#include <chrono>
#include <functional>
#include <thread>

#include "agent/sync/testing/sync_test_environment.h"
#include "gtest/gtest.h"
#include "shared/hosting/sighup_handlers.h"
#include "testing/support/log_capture.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Sync {
namespace {

using namespace std::chrono_literals;
using Shared::Hosting::AgentHeartbeatServiceKind;
using Shared::Hosting::AgentHeartbeatServiceState;
using Testing::TestResponse;

class CertificateSyncServiceTest : public ::testing::Test {
 protected:
  CertificateSyncServiceTest() {
    sleeper_ = std::make_shared<Shared::Hosting::ManualWorkerSleeper>(/*auto_advance=*/false);
    CertificateSyncHost host = env_.MakeHost();
    host.delay = Shared::Hosting::WorkerThreadDelay(sleeper_);
    host.register_sighup = [](std::function<void()> handler) {
      return Shared::Hosting::SighupHandlers::Register(std::move(handler));
    };
    Testing::TestGrantedCertificate row;
    row.primary_dns_name = "www.example.test";
    env_.Routes().Grant(row);
    service_ = std::make_shared<CertificateSyncService>(log_.Logger(), env_.ConfPath().string(), std::move(host));
    env_.Registry().SetRunning(AgentHeartbeatServiceKind::CertificateSync);
  }

  ~CertificateSyncServiceTest() override { service_->Stop(); }

  // Waits (in real time) until the log holds `fragment` `count` times.
  bool WaitForLog(const std::string& fragment, std::size_t count = 1) {
    auto deadline = std::chrono::steady_clock::now() + Testing::Scaled(20s);
    while (std::chrono::steady_clock::now() < deadline) {
      if (log_.Count(fragment) >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Starts the worker and lets it through its jitter and first delay.
  void StartAndPassFirstDelay() {
    std::size_t before = sleeper_->Requests().size();
    service_->Start(stop_.get_token());
    ASSERT_TRUE(sleeper_->WaitForRequests(before + 1));
    sleeper_->Advance(3s);  // the start-up jitter is below 3 seconds
    ASSERT_TRUE(sleeper_->WaitForRequests(before + 2));
    EXPECT_EQ(sleeper_->Requests()[before + 1], 2s);
    EXPECT_TRUE(log_.Contains("agent running (certificate sync every 5 minutes)"));
    ASSERT_TRUE(sleeper_->WaitForSleepers(1));
    sleeper_->Advance(2s);
  }

  std::optional<Shared::Hosting::AgentServiceStatusRegistry::ServiceRow> Row() {
    return env_.Registry().TryGetRow(AgentHeartbeatServiceKind::CertificateSync);
  }

  SyncTestEnvironment env_;
  Testing::LogCapture log_;
  std::shared_ptr<Shared::Hosting::ManualWorkerSleeper> sleeper_;
  std::stop_source stop_;
  std::shared_ptr<CertificateSyncService> service_;
};

TEST_F(CertificateSyncServiceTest, CyclesEveryFiveMinutesAndSighupRunsOneNow) {
  StartAndPassFirstDelay();
  ASSERT_TRUE(WaitForLog("sync: complete; next run in 5 minutes"));
  ASSERT_TRUE(sleeper_->WaitForRequests(3));
  EXPECT_EQ(sleeper_->Requests()[2], 5min);
  EXPECT_EQ(Shared::Hosting::SighupHandlers::Count(), 1u);

  // SIGHUP during the idle wait: a cycle at once, then one more at once.
  ASSERT_TRUE(sleeper_->WaitForSleepers(1));
  EXPECT_TRUE(Shared::Hosting::SighupHandlers::Dispatch());
  ASSERT_TRUE(WaitForLog("config reload (SIGHUP); running sync now"));
  ASSERT_TRUE(WaitForLog("sync: complete; next run in 5 minutes", 2));
  ASSERT_TRUE(sleeper_->WaitForRequests(4));
  EXPECT_EQ(sleeper_->Requests()[3], 5min);
  EXPECT_EQ(log_.Count("config reload (SIGHUP); sync scheduled"), 1u);
  EXPECT_EQ(log_.Count("sync: fetching certificate manifest"), 3u);

  // The five minutes pass: the next cycle.
  sleeper_->Advance(5min);
  ASSERT_TRUE(WaitForLog("sync: complete; next run in 5 minutes", 3));

  // A stop during the idle wait ends the worker without "agent stopped" and
  // removes the SIGHUP handler.
  ASSERT_TRUE(sleeper_->WaitForSleepers(1));
  service_->Stop();
  EXPECT_FALSE(log_.Contains("agent stopped"));
  EXPECT_EQ(Shared::Hosting::SighupHandlers::Count(), 0u);
  EXPECT_FALSE(Shared::Hosting::SighupHandlers::Dispatch());
  EXPECT_EQ(Row()->State, AgentHeartbeatServiceState::Running);
}

TEST_F(CertificateSyncServiceTest, QuickRetryAfterAnUnavailableServerIgnoresSighupAndStopsCleanly) {
  env_.Routes().SetManifestResponse(TestResponse::Text(503, "down", "text/plain"));
  StartAndPassFirstDelay();
  ASSERT_TRUE(WaitForLog("WARN: sync: retrying in 1 minute (manifest request returned HTTP 503 from "));
  ASSERT_TRUE(sleeper_->WaitForRequests(3));
  EXPECT_EQ(sleeper_->Requests()[2], 1min);
  EXPECT_FALSE(log_.Contains("cycle ended"));
  EXPECT_EQ(Row()->State, AgentHeartbeatServiceState::Error);
  EXPECT_EQ(Row()->Summary.value_or("").rfind("manifest request returned HTTP 503 from ", 0), 0u);

  // SIGHUP does not shorten the retry wait.
  ASSERT_TRUE(sleeper_->WaitForSleepers(1));
  Shared::Hosting::SighupHandlers::Dispatch();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log_.Count("sync: fetching certificate manifest"), 1u);

  // Once the server is back, the minute passes and success clears the error;
  // the pending SIGHUP then runs one more cycle at once.
  env_.Routes().SetManifestResponse(std::nullopt);
  sleeper_->Advance(1min);
  ASSERT_TRUE(WaitForLog("config reload (SIGHUP); running sync now"));
  ASSERT_TRUE(WaitForLog("sync: complete; next run in 5 minutes"));
  EXPECT_EQ(Row()->State, AgentHeartbeatServiceState::Running);

  // A stop during a retry wait logs "agent stopped".
  env_.Routes().SetManifestResponse(TestResponse::Text(502, "down", "text/plain"));
  sleeper_->Advance(5min);
  ASSERT_TRUE(WaitForLog("sync: retrying in 1 minute", 2));
  ASSERT_TRUE(sleeper_->WaitForSleepers(1));
  service_->Stop();
  EXPECT_EQ(log_.Lines().back(), "agent stopped");
}

TEST_F(CertificateSyncServiceTest, FailuresThatEndACycleEarlyAreReportedAsErrors) {
  env_.Routes().SetManifestResponse(TestResponse::Json(200, "{\"not\": \"a list\"}"));
  StartAndPassFirstDelay();
  ASSERT_TRUE(WaitForLog("sync: cycle ended"));
  EXPECT_TRUE(log_.Contains("ERROR: sync: unhandled error"));
  EXPECT_TRUE(log_.Contains("WARN: sync: cycle ended without completing certificate sync. unhandled sync error (see "
                            "earlier log lines) Next run in 5 minutes."))
      << log_.Joined();
  EXPECT_EQ(Row()->State, AgentHeartbeatServiceState::Error);
  EXPECT_EQ(Row()->Summary, "unhandled sync error: The certificate manifest from the server is not a JSON array.");

  // A broken agent.conf: the row says so instead of "running".
  env_.WriteConf("", "http://not-https.example");
  ASSERT_TRUE(sleeper_->WaitForSleepers(1));
  sleeper_->Advance(5min);
  ASSERT_TRUE(WaitForLog("ERROR: sync: configuration error"));
  ASSERT_TRUE(WaitForLog("configuration error (check agent.conf) Next run in 5 minutes."));
  EXPECT_EQ(Row()->Summary, "configuration error (check agent.conf)");

  // 401: an authentication failure is logged at error level.
  env_.WriteConf("");
  env_.Routes().SetManifestResponse(TestResponse::Error(401, "unknown client"));
  ASSERT_TRUE(sleeper_->WaitForSleepers(1));
  sleeper_->Advance(5min);
  ASSERT_TRUE(WaitForLog("ERROR: sync: cycle ended without syncing certificates (authentication failed). varnel "
                         "returned HTTP 401"));
  EXPECT_EQ(Row()->State, AgentHeartbeatServiceState::Error);

  env_.Routes().SetManifestResponse(std::nullopt);
  ASSERT_TRUE(sleeper_->WaitForSleepers(1));
  sleeper_->Advance(5min);
  ASSERT_TRUE(WaitForLog("sync: complete; next run in 5 minutes"));
  EXPECT_EQ(Row()->State, AgentHeartbeatServiceState::Running);
  EXPECT_FALSE(Row()->Summary.has_value());
}

TEST_F(CertificateSyncServiceTest, RestartKeepsTheManifestCache) {
  StartAndPassFirstDelay();
  ASSERT_TRUE(WaitForLog("sync: complete; next run in 5 minutes"));
  ASSERT_TRUE(sleeper_->WaitForSleepers(1));
  service_->Stop();
  env_.Server().ClearRequests();

  StartAndPassFirstDelay();
  ASSERT_TRUE(WaitForLog("sync: complete; next run in 5 minutes", 2));
  auto manifests = env_.Server().RequestsTo("GET", "/v1/api/clients/me/certificates");
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_TRUE(manifests[0].Header("If-None-Match").has_value());
  EXPECT_EQ(log_.Count("agent running (certificate sync every 5 minutes)"), 2u);
}

}  // namespace
}  // namespace Varnel::Agent::Sync
