/*
 * Exercises the instructed-service controller with fake workers, a real status registry and a
 * captured log. The cases cover: Apply before the host token is attached, start and stop across
 * successive answers, a mesh slot with no worker, shutdown order, cancellation through the host
 * token, and a worker whose thread outlives its join. The fixture's sync worker ends its loop once
 * its stop token fires. A stubborn fake ignores its token until the test releases it.
 */
#include "agent/heartbeat/agent_instructed_service_controller.h"

#include <gtest/gtest.h>

#include <vector>

#include "shared/diagnostics/errors.h"
#include "agent/heartbeat/testing/fake_instructed_worker.h"
#include "shared/hosting/worker_thread.h"
#include "testing/support/log_capture.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Heartbeat {
namespace {

using Shared::Hosting::AgentHeartbeatServiceKind;
using Shared::Hosting::AgentHeartbeatServiceState;
using Shared::Hosting::AgentServiceStatusRegistry;
using Row = AgentServiceStatusRegistry::ServiceRow;
using namespace std::chrono_literals;

constexpr auto kSync = AgentHeartbeatServiceKind::CertificateSync;
constexpr auto kMesh = AgentHeartbeatServiceKind::TovrinMesh;

class ControllerTest : public ::testing::Test {
 protected:
  // The fake's loop checks its stop token every 2 ms, so a stop with an ordinary join ends it
  // promptly.
  std::shared_ptr<FakeInstructedWorker> sync_ = std::make_shared<FakeInstructedWorker>("CertificateSyncService");
  AgentServiceStatusRegistry registry_;
  Testing::LogCapture log_;
  std::stop_source host_;
};

TEST_F(ControllerTest, ApplyBeforeTheHostTokenIsAttachedFailsAndStartsNothing) {
  AgentInstructedServiceController controller(sync_, nullptr, registry_, log_.Logger());
  const std::vector<AgentHeartbeatServiceKind> both{kSync, kMesh};
  try {
    controller.Apply(both);
    FAIL() << "Apply ran without a host token";
  } catch (const Shared::Diagnostics::InvalidStateError& error) {
    EXPECT_EQ(error.Message(), "Host stopping token is not attached.");
  }
  // A failing Apply leaves no thread, no registry row and no log line.
  EXPECT_FALSE(sync_->IsRunning());
  EXPECT_TRUE(registry_.BuildServicesSnapshot().empty());
  controller.StopAllProductServices();  // nothing attached: nothing to do
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ControllerTest, AnswersStartAndStopSyncWhileTheMeshWithoutWorkerReadsStopped) {
  AgentInstructedServiceController controller(sync_, nullptr, registry_, log_.Logger());
  controller.AttachHostStoppingToken(host_.get_token());

  const std::vector<AgentHeartbeatServiceKind> both{kSync, kMesh};
  controller.Apply(both);
  EXPECT_TRUE(sync_->IsRunning());
  // The mesh is listed but has no worker, so its row reads stopped, and only sync logs a start
  // line.
  EXPECT_EQ(registry_.TryGetRow(kSync), (Row{AgentHeartbeatServiceState::Running, std::nullopt}));
  EXPECT_EQ(registry_.TryGetRow(kMesh), (Row{AgentHeartbeatServiceState::Stopped, std::nullopt}));
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"certificate sync service started from heartbeat instruction"});

  // The same answer again changes and logs nothing; a worker's error row stays.
  registry_.SetError(kSync, "manifest request returned HTTP 500");
  // The repeated answer leaves the running slot untouched, so no second start line appears and no
  // running row overwrites the worker's error.
  controller.Apply(both);
  EXPECT_EQ(log_.Lines().size(), 1u);
  EXPECT_EQ(registry_.TryGetRow(kSync)->State, AgentHeartbeatServiceState::Error);

  // An empty answer stops the running sync worker and writes a stopped row with no summary.
  controller.Apply({});
  EXPECT_FALSE(sync_->IsRunning());
  EXPECT_EQ(registry_.TryGetRow(kSync), (Row{AgentHeartbeatServiceState::Stopped, std::nullopt}));
  EXPECT_EQ(log_.Lines().back(), "certificate sync service stopped (not in enabled_services)");
  EXPECT_EQ(log_.Count("Tovrin"), 0u);
}

TEST_F(ControllerTest, FirstEmptyAnswerWritesStoppedRowsWithoutLogLines) {
  AgentInstructedServiceController controller(sync_, nullptr, registry_, log_.Logger());
  controller.AttachHostStoppingToken(host_.get_token());
  controller.Apply({});
  const auto rows = registry_.BuildServicesSnapshot();
  // Both rows exist after one empty answer for two reasons: a not-wanted, not-running slot gets
  // "stopped" written, and a slot with a null worker always does.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Service, kSync);
  EXPECT_EQ(rows[0].State, AgentHeartbeatServiceState::Stopped);
  EXPECT_EQ(rows[1].Service, kMesh);
  EXPECT_EQ(rows[1].State, AgentHeartbeatServiceState::Stopped);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ControllerTest, StopAllStopsSyncThenMeshWithTheirLines) {
  auto mesh = std::make_shared<FakeInstructedWorker>("TovrinMeshWorker");
  AgentInstructedServiceController controller(sync_, mesh, registry_, log_.Logger());
  controller.AttachHostStoppingToken(host_.get_token());
  // The list names the mesh first, yet the log shows sync starting first, because Apply walks the
  // slots in a fixed order, not in list order.
  const std::vector<AgentHeartbeatServiceKind> both{kMesh, kSync};
  controller.Apply(both);
  EXPECT_TRUE(mesh->IsRunning());
  controller.StopAllProductServices();
  EXPECT_FALSE(sync_->IsRunning());
  EXPECT_FALSE(mesh->IsRunning());
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "certificate sync service started from heartbeat instruction",
                              "Tovrin mesh service started from heartbeat instruction",
                              "certificate sync service stopped (not in enabled_services)",
                              "Tovrin mesh service stopped (not in enabled_services or conf disabled)",
                          }));
}

TEST_F(ControllerTest, HostStopCancelsStartedWorkers) {
  AgentInstructedServiceController controller(sync_, nullptr, registry_, log_.Logger());
  controller.AttachHostStoppingToken(host_.get_token());
  const std::vector<AgentHeartbeatServiceKind> sync_only{kSync};
  controller.Apply(sync_only);
  // Workers are started with the host token, so cancelling it ends the worker's loop without any
  // controller call. PollUntil waits up to a scaled second, checking every 2 ms.
  host_.request_stop();
  Testing::PollUntil([&] { return !sync_->IsRunning(); }, Testing::Scaled(1s), 2ms);
  EXPECT_FALSE(sync_->IsRunning());
}

TEST_F(ControllerTest, WorkerThatOutlivesItsJoinIsNotReportedStoppedNorStartedTwice) {
  // Counts worker threads not yet joined, so the end of the test can show that the late thread was
  // joined.
  const std::size_t unjoined_before = Shared::Hosting::WorkerThreadRegistry::LiveCount();
  auto stubborn = std::make_shared<FakeInstructedWorker>("CertificateSyncService", /*stubborn=*/true);
  // A 20 ms join makes the stop time out quickly. Truncating it to whole seconds makes the summary
  // read "0s".
  AgentInstructedServiceController controller(stubborn, nullptr, registry_, log_.Logger(), 20ms);
  controller.AttachHostStoppingToken(host_.get_token());
  const std::vector<AgentHeartbeatServiceKind> sync_only{kSync};
  controller.Apply(sync_only);
  // Waiting until the loop has begun makes sure the stop below meets a thread that is ignoring its
  // token.
  Testing::PollUntil([&] { return stubborn->Runs() != 0; }, Testing::Scaled(1s), 2ms);

  controller.Apply({});
  EXPECT_TRUE(stubborn->IsRunning());
  auto row = registry_.TryGetRow(kSync);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->State, AgentHeartbeatServiceState::Error);
  EXPECT_EQ(row->Summary, "certificate sync did not stop within 0s and is still finishing its current work.");
  EXPECT_EQ(log_.Count("certificate sync service stopped"), 0u);
  // "WARN: " is the prefix the log capture puts on warning lines.
  EXPECT_EQ(log_.Count("WARN: certificate sync service did not stop within 0s"), 1u);

  // Listed again while the old thread lives: no second thread, no start line.
  controller.Apply(sync_only);
  // Runs stays 1 because stop_pending stops the controller from starting the worker while its old
  // thread lives.
  EXPECT_EQ(stubborn->Runs(), 1);
  EXPECT_EQ(log_.Count("started from heartbeat instruction"), 1u);
  EXPECT_EQ(registry_.TryGetRow(kSync)->State, AgentHeartbeatServiceState::Error);

  // Once the late thread has ended, the next answer records the stop.
  stubborn->Release();
  Testing::PollUntil([&] { return !stubborn->IsRunning(); }, Testing::Scaled(1s), 2ms);
  // The stop is recorded first, then the empty list rewrites "stopped", so the row carries no
  // summary and the stop line is last.
  controller.Apply({});
  EXPECT_EQ(registry_.TryGetRow(kSync), (Row{AgentHeartbeatServiceState::Stopped, std::nullopt}));
  EXPECT_EQ(log_.Lines().back(), "certificate sync service stopped (not in enabled_services)");
  // Disposing the worker joins the late thread: nothing is left unjoined
  // for the process exit.
  stubborn->Dispose();
  EXPECT_EQ(Shared::Hosting::WorkerThreadRegistry::LiveCount(), unjoined_before);
}

}  // namespace
}  // namespace Varnel::Agent::Heartbeat
