/*
 * Tests name shortening, joins with and without time-outs, the registry's count and WaitForAll,
 * and cancellable delays. The count checks expect zero after each test, so every thread a test
 * starts is joined or waited for before the test ends.
 */
#include "shared/hosting/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shared/diagnostics/errors.h"
#include "shared/hosting/worker_thread_delay.h"

namespace Varnel::Shared::Hosting {
namespace {

using namespace std::chrono_literals;

TEST(ShortThreadNameTest, CutsToFifteenBytesOnACharacterBoundary) {
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"AgentHeartbeatWorker", "AgentHeartbeatW"},
      {"TerminalChannel", "TerminalChannel"},
      {"Short", "Short"},
      {"", ""},
      // "ü" is two bytes; byte 15 would split it.
      {"AbcdefghijklmN\xC3\xBCx", "AbcdefghijklmN"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortThreadName(c.name), c.expected) << c.name;
}

TEST(WorkerThreadTest, JoinTimesOutWhileTheBodyRunsAndReapsItAfterwards) {
  std::stop_source release;
  WorkerThread thread = WorkerThreadFactory::Create(
      [token = release.get_token()] {
        // A zero delay on a token that can never be cancelled returns at once without throwing.
        WorkerThreadDelay().Wait(std::stop_token(), 0ms);
        try {
          // This wait ends only when release is stopped; the catch swallows CanceledError so the
          // body returns normally.
          WorkerThreadDelay().Wait(token, 1h);
        } catch (...) {
        }
      },
      "Sleeper");
  EXPECT_FALSE(thread.IsStarted());
  EXPECT_TRUE(thread.Join(0ms));  // never started counts as ended
  thread.Start();
  EXPECT_TRUE(thread.IsAlive());
  // 20ms is far shorter than the body's hour-long wait, so the join must time out and the thread
  // stays recorded, giving a count of 1.
  EXPECT_FALSE(thread.Join(20ms));
  EXPECT_EQ(WorkerThreadRegistry::LiveCount(), 1u);
  release.request_stop();
  // After the stop request the body's wait throws at once; the untimed join then reaps the thread
  // and the count drops to 0.
  EXPECT_TRUE(thread.Join());
  EXPECT_TRUE(thread.HasEnded());
  EXPECT_EQ(WorkerThreadRegistry::LiveCount(), 0u);
}

TEST(WorkerThreadTest, WaitForAllWaitsForThreadsNobodyJoined) {
  std::atomic<bool> done{false};
  WorkerThread thread = WorkerThreadFactory::Create(
      [&] {
        std::this_thread::sleep_for(50ms);
        done = true;
      },
      "Abandoned");
  thread.Start();
  // Nobody joins this thread; WaitForAll alone must outlast its 50ms sleep and reap it.
  WorkerThreadRegistry::WaitForAll();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(WorkerThreadRegistry::LiveCount(), 0u);
}

TEST(WorkerThreadDelayTest, CancelledTokenThrowsAtOnceEvenForZeroDelay) {
  std::stop_source source;
  source.request_stop();
  // The token check in Wait throws before any sleeping, so zero, negative and long delays all
  // throw.
  for (std::chrono::milliseconds delay : {0ms, -5ms, std::chrono::milliseconds(1h)}) {
    EXPECT_THROW(WorkerThreadDelay().Wait(source.get_token(), delay), Diagnostics::CanceledError);
  }
}

TEST(WorkerThreadDelayTest, RealSleepEndsWhenTimeIsUpOrAtOnceOnCancellation) {
  auto before = std::chrono::steady_clock::now();
  WorkerThreadDelay().Wait(std::stop_token(), 20ms);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);

  std::stop_source source;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    source.request_stop();
  });
  before = std::chrono::steady_clock::now();
  EXPECT_THROW(WorkerThreadDelay().Wait(source.get_token(), 1h), Diagnostics::CanceledError);
  // The 5s bound is loose; it only proves the hour-long wait was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  // Joined before source goes out of scope, since the canceller refers to it.
  canceller.join();
}

}  // namespace
}  // namespace Varnel::Shared::Hosting
