/*
 * Drives the worker with a manual sleeper, so pauses end only when the test advances them. The
 * cycle fake just counts ticks in an atomic, because the worker thread writes the count and the
 * test thread reads it. One test covers the disabled path, the other the tick-and-pause rhythm.
 */
#include "tovrin/mesh/tovrin_mesh_worker.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "shared/hosting/testing/manual_worker_sleeper.h"
#include "testing/support/log_capture.h"
#include "testing/support/test_time_scale.h"
#include "tovrin/mesh/testing/mesh_test_doubles.h"

namespace Varnel::Tovrin::Mesh {
namespace {

class CountingCycle final : public ITovrinMeshCycleService {
 public:
  std::atomic<int> ticks{0};
  // RunTick forwards to RunTickAsync, so either entry point adds one to the same count.
  void RunTick(std::stop_token stop) override { RunTickAsync(stop); }
  void RunTickAsync(std::stop_token) override { ++ticks; }
};

TEST(TovrinMeshWorkerTest, DisabledConfigurationEndsTheThreadWithOneLine) {
  auto sleeper = std::make_shared<Shared::Hosting::ManualWorkerSleeper>(/*auto_advance=*/true);
  auto cycle = std::make_shared<CountingCycle>();
  Varnel::Testing::LogCapture log;
  TovrinMeshWorker worker(std::make_shared<Testing::FixedTovrinMeshConfig>(false), cycle, log.Logger(),
                          Shared::Hosting::WorkerThreadDelay(sleeper));
  worker.Start({});
  Varnel::Testing::PollUntil([&] { return !worker.IsRunning(); }, Varnel::Testing::Scaled(std::chrono::seconds(5)));
  EXPECT_FALSE(worker.IsRunning());
  EXPECT_EQ(cycle->ticks.load(), 0);
  EXPECT_EQ(log.Count("Tovrin mesh disabled in configuration."), 1u);
}

TEST(TovrinMeshWorkerTest, TicksThenPausesThePlanPollIntervalUntilStopped) {
  auto sleeper = std::make_shared<Shared::Hosting::ManualWorkerSleeper>();
  auto cycle = std::make_shared<CountingCycle>();
  TovrinMeshWorker worker(std::make_shared<Testing::FixedTovrinMeshConfig>(), cycle, nullptr,
                          Shared::Hosting::WorkerThreadDelay(sleeper));
  worker.Start({});
  // This first sleep request comes before any tick. Advancing 3000 ms releases it, and the worker
  // then ticks once and asks for the next pause.
  ASSERT_TRUE(sleeper->WaitForSleepers(1));
  sleeper->Advance(std::chrono::milliseconds(3000));
  ASSERT_TRUE(sleeper->WaitForRequests(2));
  EXPECT_EQ(cycle->ticks.load(), 1);
  // 30 000 ms is the plan poll interval the fixed test configuration supplies.
  EXPECT_EQ(sleeper->Requests().back(), std::chrono::milliseconds(30'000));
  sleeper->Advance(std::chrono::milliseconds(30'000));
  ASSERT_TRUE(sleeper->WaitForRequests(3));
  EXPECT_EQ(cycle->ticks.load(), 2);
  // Stop sets the stop token, which ends the pending 30 000 ms wait, so the worker is no longer
  // running once Stop returns.
  worker.Stop();
  EXPECT_FALSE(worker.IsRunning());
}

}  // namespace
}  // namespace Varnel::Tovrin::Mesh
