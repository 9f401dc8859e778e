/*
 * Checks that the gate admits eight of nine threads at once, that nested runs share one slot, and
 * that a throwing operation still frees its slot.
 */
#include "shared/hosting/sync_over_async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/diagnostics/errors.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Shared::Hosting {
namespace {

using namespace std::chrono_literals;

// Polls every millisecond until the predicate holds or the scaled timeout passes, and returns
// false on time-out.
template <typename Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds timeout = Testing::Scaled(10s)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(SyncOverAsyncTest, AdmitsEightOfNineThreadsUntilOneLeaves) {
  std::mutex mutex;
  std::condition_variable released_changed;
  // Release tokens: each token lets exactly one thread inside finish its operation, because that
  // thread decrements the count.
  int released = 0;
  std::atomic<int> inside{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 9; ++i) {
    threads.emplace_back([&] {
      SyncOverAsync::Run([&] {
        ++inside;
        std::unique_lock lock(mutex);
        released_changed.wait(lock, [&] { return released > 0; });
        --released;
      });
      ++finished;
    });
  }
  // The ninth is blocked in the gate, not merely late.
  ASSERT_TRUE(WaitFor([&] { return inside.load() == 8 && CatalogueDbConcurrencyGate::Waiting() == 1; }));
  EXPECT_EQ(inside.load(), 8);
  EXPECT_EQ(CatalogueDbConcurrencyGate::FreeSlots(), 0);

  {
    std::lock_guard lock(mutex);
    // One token lets one thread leave and free its slot, which admits the blocked ninth thread, so
    // inside reaches 9.
    released = 1;
  }
  released_changed.notify_all();
  ASSERT_TRUE(WaitFor([&] { return inside.load() == 9; }));
  EXPECT_EQ(CatalogueDbConcurrencyGate::Waiting(), 0);
  {
    std::lock_guard lock(mutex);
    // Eight tokens release the eight threads still inside, so every join below returns.
    released = 8;
  }
  released_changed.notify_all();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(finished.load(), 9);
  EXPECT_EQ(CatalogueDbConcurrencyGate::FreeSlots(), CatalogueDbConcurrencyGate::kSlots);
}

TEST(SyncOverAsyncTest, NestedRunTakesNoSecondSlot) {
  int depth_inside = 0;
  int free_inside = 0;
  int result = SyncOverAsync::Run([&] {
    return SyncOverAsync::Run([&] {
      depth_inside = CatalogueDbConcurrencyGate::Depth();
      free_inside = CatalogueDbConcurrencyGate::FreeSlots();
      return 42;
    });
  });
  EXPECT_EQ(result, 42);
  EXPECT_EQ(depth_inside, 2);
  // The nested Run took no slot of its own, so 7 slots are free rather than 6.
  EXPECT_EQ(free_inside, CatalogueDbConcurrencyGate::kSlots - 1);
  EXPECT_EQ(CatalogueDbConcurrencyGate::Depth(), 0);
  EXPECT_EQ(CatalogueDbConcurrencyGate::FreeSlots(), CatalogueDbConcurrencyGate::kSlots);
}

TEST(SyncOverAsyncTest, FailureIsRethrownUnchangedAndReleasesTheSlot) {
  // Runs ten times, more than the eight slots, so a slot lost on each throw would block the ninth
  // run forever.
  for (int i = 0; i < CatalogueDbConcurrencyGate::kSlots + 2; ++i) {
    try {
      SyncOverAsync::Run([] { throw Diagnostics::TimeoutError("The server did not answer in time."); });
      FAIL() << "no exception";
    } catch (const Diagnostics::TimeoutError& error) {
      EXPECT_EQ(error.Message(), "The server did not answer in time.");
    }
  }
  EXPECT_EQ(CatalogueDbConcurrencyGate::FreeSlots(), CatalogueDbConcurrencyGate::kSlots);
  EXPECT_EQ(CatalogueDbConcurrencyGate::Depth(), 0);
}

}  // namespace
}  // namespace Varnel::Shared::Hosting
