/*
 * Drives DedicatedThreadWorker with a manual sleeper, so the jitter, the backoff and RunLoop's own
 * waits end only when the test advances time or cancels. A capturing logger lets the tests check
 * each log line. TestWorker counts its RunLoop calls and records the threads they ran on, which
 * shows restarts, double starts and single-thread use. Thread-registry tests check that an
 * abandoned thread still runs and that the process waits for it.
 */
#include "shared/hosting/dedicated_thread_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <unordered_set>
#include <stdexcept>

#include "shared/diagnostics/errors.h"
#include "shared/hosting/testing/manual_worker_sleeper.h"
#include "shared/hosting/worker_thread_platform.h"
#include "testing/support/log_capture.h"
#include "testing/support/test_latch.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Shared::Hosting {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A worker whose body is given by the test; it counts its calls.
class TestWorker final : public DedicatedThreadWorker {
 public:
  TestWorker(std::string name, std::shared_ptr<IWorkerSleeper> sleeper, std::shared_ptr<Diagnostics::ILogger> logger)
      : DedicatedThreadWorker(std::move(name), WorkerThreadDelay(std::move(sleeper))), logger_(std::move(logger)) {}
  // Dispose is called in the derived destructor, as the base requires, so the thread stops before
  // the body and logger are destroyed.
  ~TestWorker() override { Dispose(); }

  // The body is set before Start; it gets the stop token and the number of the call, counted from
  // 1.
  std::function<void(std::stop_token, int call)> body = [](std::stop_token, int) {};

  int Calls() const { return calls_.load(); }
  bool WaitForCalls(int count, std::chrono::milliseconds timeout = Testing::Scaled(10s)) {
    std::unique_lock lock(mutex_);
    // The predicate re-checks the count after each wake-up, so a notification sent before the wait
    // began is not missed.
    return changed_.wait_for(lock, timeout, [&] { return calls_.load() >= count; });
  }
  std::unordered_set<std::thread::id> ThreadIds() {
    std::lock_guard lock(mutex_);
    return thread_ids_;
  }
  using DedicatedThreadWorker::Delay;

 protected:
  void RunLoop(std::stop_token stop_token) override {
    int call;
    {
      std::lock_guard lock(mutex_);
      // The counter and thread id are updated under mutex_ before notify_all, so a waiter woken by
      // it sees the new count.
      call = ++calls_;
      thread_ids_.insert(std::this_thread::get_id());
    }
    changed_.notify_all();
    body(stop_token, call);
  }
  std::shared_ptr<Diagnostics::ILogger> WorkerLogger() const override { return logger_; }

 private:
  std::shared_ptr<Diagnostics::ILogger> logger_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<int> calls_{0};
  std::unordered_set<std::thread::id> thread_ids_;
};

class DedicatedThreadWorkerTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualWorkerSleeper> sleeper_ = std::make_shared<ManualWorkerSleeper>();
  Testing::LogCapture log_;
  std::stop_source host_;

  std::unique_ptr<TestWorker> MakeWorker(std::string name = "TestWorker") {
    // Every worker shares the fixture's sleeper and log, so the tests can steer and read them
    // directly.
    return std::make_unique<TestWorker>(std::move(name), sleeper_, log_.Logger());
  }
  // Lets the worker's start-up jitter pass.
  void PassJitter() {
    // The jitter sleep must be pending before time moves. Advancing by the full range (3000 ms)
    // passes any jitter, which is at most 2999 ms.
    ASSERT_TRUE(sleeper_->WaitForSleepers(1));
    sleeper_->Advance(std::chrono::milliseconds(DedicatedThreadWorker::kStartupJitterRangeMs));
  }
};

TEST_F(DedicatedThreadWorkerTest, WaitsItsJitterThenRunsOnANamedLowPriorityThread) {
  auto worker = MakeWorker("CertificateSyncService");
  std::string thread_name;
  int thread_nice = 0;
  worker->body = [&](std::stop_token, int) {
    thread_name = CurrentThreadOsName();
    thread_nice = CurrentThreadNice();
  };
  worker->Start(host_.get_token());
  ASSERT_TRUE(sleeper_->WaitForSleepers(1));
  EXPECT_EQ(worker->Calls(), 0);
  // Before RunLoop runs, the only sleep requested is this name's jitter.
  EXPECT_THAT(sleeper_->Requests(), ElementsAre(DedicatedThreadWorker::ComputeStartupJitter("CertificateSyncService")));
  PassJitter();
  ASSERT_TRUE(worker->WaitForCalls(1));
  worker->Stop();
  EXPECT_EQ(thread_name, "CertificateSync");  // cut to the 15 bytes Linux allows
  // The worker thread's nice value is the test thread's plus the increment, capped at 19, the
  // highest Unix nice value.
  EXPECT_EQ(thread_nice, std::min(19, CurrentThreadNice() + kWorkerThreadNiceIncrement));
  EXPECT_FALSE(worker->IsRunning());
  // A RunLoop that returns logs nothing.
  EXPECT_EQ(log_.Lines().size(), 0u);  // a RunLoop that returns ends the thread silently
}

TEST_F(DedicatedThreadWorkerTest, StartTwiceGivesOneThread) {
  auto worker = MakeWorker();
  worker->body = [&](std::stop_token token, int) { worker->Delay().Wait(token, 1h); };
  worker->Start(host_.get_token());
  // This second Start finds the thread alive and returns without creating another.
  worker->Start(host_.get_token());
  PassJitter();
  ASSERT_TRUE(worker->WaitForCalls(1));
  worker->Start(host_.get_token());
  // RunLoop is parked in its one-hour wait; the third Start has not added a new jitter sleeper or
  // a new call.
  ASSERT_TRUE(sleeper_->WaitForSleepers(1));
  EXPECT_EQ(worker->Calls(), 1);
  EXPECT_EQ(worker->ThreadIds().size(), 1u);
  EXPECT_TRUE(worker->IsRunning());
  // Stop cancels the one-hour wait, so the join ends well within the 1 s time-out.
  worker->Stop(1s);
  EXPECT_FALSE(worker->IsRunning());
  EXPECT_EQ(log_.Lines().size(), 0u);
}

TEST_F(DedicatedThreadWorkerTest, StopWithoutStartDoesNothingAndDisposeIsFinal) {
  auto worker = MakeWorker();
  worker->Stop();
  EXPECT_FALSE(worker->IsRunning());
  worker->Dispose();
  worker->Dispose();
  EXPECT_TRUE(worker->IsDisposed());
  // Once the worker is disposed, Start throws instead of starting.
  EXPECT_THROW(worker->Start(host_.get_token()), Diagnostics::InvalidStateError);
  EXPECT_EQ(worker->Calls(), 0);
}

TEST_F(DedicatedThreadWorkerTest, ThrowingRunLoopIsRestartedAfterTheBackoffWithOneErrorLineEachTime) {
  auto worker = MakeWorker();
  // Each call throws, which drives the supervisor's restart path.
  worker->body = [](std::stop_token, int) { throw Diagnostics::IoError("The disk is on fire."); };
  worker->Start(host_.get_token());
  PassJitter();
  for (int call = 1; call <= 3; ++call) {
    ASSERT_TRUE(worker->WaitForCalls(call));
    ASSERT_TRUE(sleeper_->WaitForSleepers(1));  // in the backoff pause
    EXPECT_EQ(log_.Count("ERROR: Background worker TestWorker loop failed; restarting after backoff."),
              static_cast<size_t>(call));
    EXPECT_EQ(sleeper_->Requests().back(), DedicatedThreadWorker::kRestartBackoff);
    // Advancing 1 ms short of the backoff must not rerun RunLoop; the last millisecond then
    // releases it.
    if (call < 3) sleeper_->Advance(DedicatedThreadWorker::kRestartBackoff - 1ms);
    EXPECT_EQ(worker->Calls(), call);  // not before the pause is over
    if (call < 3) sleeper_->Advance(1ms);
  }
  // The third backoff is never advanced; Stop's cancellation ends it.
  worker->Stop(1s);  // ends the pause at once
  EXPECT_FALSE(worker->IsRunning());
  EXPECT_EQ(worker->Calls(), 3);
  // Only the three error lines are logged, with no warning from the stop.
  EXPECT_EQ(log_.Lines().size(), 3u);
  EXPECT_EQ(log_.Count("did not stop"), 0u);
}

TEST_F(DedicatedThreadWorkerTest, CancellationWhileNotStoppingIsAFailureButNotWhileStopping) {
  auto worker = MakeWorker();
  worker->body = [&](std::stop_token token, int call) {
    // The token is not cancelled here, so this CanceledError is treated as a failure and leads to
    // a backoff.
    if (call == 1) throw Diagnostics::CanceledError("The operation was canceled.");
    worker->Delay().Wait(token, 1h);  // the second run waits until the stop
  };
  worker->Start(host_.get_token());
  PassJitter();
  ASSERT_TRUE(worker->WaitForCalls(1));
  ASSERT_TRUE(sleeper_->WaitForSleepers(1));
  sleeper_->Advance(DedicatedThreadWorker::kRestartBackoff);
  ASSERT_TRUE(worker->WaitForCalls(2));
  ASSERT_TRUE(sleeper_->WaitForSleepers(1));
  worker->Stop(1s);
  // Only the first call's cancellation is logged; the stop that ends the second call's wait is
  // not.
  EXPECT_EQ(log_.Count("loop failed"), 1u);
  EXPECT_FALSE(worker->IsRunning());
}

TEST_F(DedicatedThreadWorkerTest, StopDuringAnyPauseEndsTheThreadAtOnce) {
  // 0: during the start-up jitter; 1: during RunLoop's own wait; 2: during the backoff.
  for (int pause = 0; pause < 3; ++pause) {
    SCOPED_TRACE(pause);
    // Each round gets a fresh sleeper, so requests from the previous round don't count toward
    // WaitForSleepers.
    sleeper_ = std::make_shared<ManualWorkerSleeper>();
    auto worker = MakeWorker();
    worker->body = [&](std::stop_token token, int) {
      // In round 2 RunLoop throws, so the sleeper found waiting is the backoff.
      if (pause == 2) throw std::runtime_error("boom");
      worker->Delay().Wait(token, 1h);
    };
    worker->Start(host_.get_token());
    if (pause > 0) {
      PassJitter();
      ASSERT_TRUE(worker->WaitForCalls(1));
    }
    ASSERT_TRUE(sleeper_->WaitForSleepers(1));
    auto before = std::chrono::steady_clock::now();
    worker->Stop(10s);
    // Finishing well under the 10 s time-out shows the pause ended on cancellation, not through a
    // long join.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_FALSE(worker->IsRunning());
    // In round 0 the stop comes during the jitter, so RunLoop never runs.
    EXPECT_EQ(worker->Calls(), pause == 0 ? 0 : 1);
    EXPECT_EQ(log_.Count("did not stop"), 0u);
  }
}

TEST_F(DedicatedThreadWorkerTest, CancellingTheHostTokenStopsTheWorker) {
  auto worker = MakeWorker();
  worker->body = [&](std::stop_token token, int) { worker->Delay().Wait(token, 1h); };
  worker->Start(host_.get_token());
  PassJitter();
  ASSERT_TRUE(worker->WaitForCalls(1));
  ASSERT_TRUE(sleeper_->WaitForSleepers(1));
  // Cancelling the host token reaches the worker through its linked stop source, without any call
  // to Stop.
  host_.request_stop();
  Testing::PollUntil([&] { return !worker->IsRunning(); }, Testing::Scaled(1s));
  EXPECT_FALSE(worker->IsRunning());
  // The thread has already ended, so this Stop only reaps its handle.
  worker->Stop();
  EXPECT_EQ(log_.Lines().size(), 0u);
}

TEST_F(DedicatedThreadWorkerTest, JoinTimeOutAbandonsTheThreadAndRefusesASecondOne) {
  auto worker = MakeWorker("CertificateSyncService");
  Testing::TestLatch release;
  worker->body = [&](std::stop_token, int call) {
    // The first call waits on the latch and ignores its token, so Stop cannot end it.
    if (call == 1) release.Wait();  // ignores its token
  };
  worker->Start(host_.get_token());
  PassJitter();
  ASSERT_TRUE(worker->WaitForCalls(1));
  const size_t live_before = WorkerThreadRegistry::LiveCount();

  worker->Stop(1s);
  EXPECT_THAT(log_.Lines(), ElementsAre("WARN: Worker thread CertificateSyncService did not stop within 1s."));
  EXPECT_TRUE(worker->IsRunning());
  EXPECT_TRUE(worker->HasAbandonedThread());
  // The abandoned thread is still counted in the registry, so the process will wait for it at
  // exit.
  EXPECT_EQ(WorkerThreadRegistry::LiveCount(), live_before);  // the process still waits for it

  // Start refuses while the abandoned thread is alive, so there are still no second call and no
  // second thread.
  worker->Start(host_.get_token());
  EXPECT_EQ(log_.Count("WARN: Worker CertificateSyncService was not started: its previous thread is still running."),
            1u);
  EXPECT_EQ(worker->Calls(), 1);

  release.Open();
  // Opening the latch lets the stuck thread return, and WaitForAll joins it.
  WorkerThreadRegistry::WaitForAll();  // what the process entry does before it returns
  EXPECT_FALSE(worker->IsRunning());
  EXPECT_EQ(WorkerThreadRegistry::LiveCount(), 0u);

  // Start prunes the ended abandoned thread and creates a new one; the thread body now returns at
  // once for call 2.
  worker->Start(host_.get_token());  // a fresh thread once the old one has ended
  PassJitter();
  ASSERT_TRUE(worker->WaitForCalls(2));
  worker->Stop(1s);
  EXPECT_FALSE(worker->IsRunning());
}

TEST_F(DedicatedThreadWorkerTest, ARunLoopThatStopsItsOwnWorkerDoesNotDeadlock) {
  auto worker = MakeWorker();
  worker->body = [&](std::stop_token token, int) {
    // A Stop from the worker's own thread only cancels and marks the thread abandoned, so it does
    // not deadlock by joining itself.
    worker->Stop();
    EXPECT_TRUE(token.stop_requested());
  };
  worker->Start(host_.get_token());
  PassJitter();
  ASSERT_TRUE(worker->WaitForCalls(1));
  // The thread is waited for through the registry, because Stop could not join it.
  WorkerThreadRegistry::WaitForAll();
  EXPECT_FALSE(worker->IsRunning());
}

TEST(ComputeStartupJitterTest, IsStableWithinTheProcessAndInRange) {
  std::set<long long> distinct;
  for (const char* name : {"AgentHeartbeatWorker", "AgentIdentityRenewalService", "CertificateSyncService",
                           "CloudHostProvisionWorker", "TerminalChannelWorker", "TovrinMeshWorker", ""}) {
    auto jitter = DedicatedThreadWorker::ComputeStartupJitter(name);
    EXPECT_GE(jitter.count(), 0);
    EXPECT_LE(jitter.count(), 2999);
    EXPECT_EQ(jitter, DedicatedThreadWorker::ComputeStartupJitter(name));
    distinct.insert(jitter.count());
  }
  // Seven names are expected to yield more than three distinct jitters, a loose check that
  // tolerates a few collisions.
  EXPECT_GT(distinct.size(), 3u);
}

}  // namespace
}  // namespace Varnel::Shared::Hosting
