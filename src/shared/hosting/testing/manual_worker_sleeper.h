// A fake IWorkerSleeper for tests: pauses run on a virtual clock that only
// moves when the test says so, so worker tests never sleep for real.
//
// Two modes:
// - manual (default): SleepFor blocks until the test advances the virtual
//   clock past the sleeper's deadline (Advance) or the token is cancelled;
// - automatic (`auto_advance` true): SleepFor moves the virtual clock by the
//   delay and returns at once (still false when the token is cancelled).
// Every requested delay is recorded in order. Thread-safe; owned by the test
// and shared with the workers through WorkerThreadDelay.
#ifndef VARNEL_SHARED_HOSTING_TESTING_MANUAL_WORKER_SLEEPER_H_
#define VARNEL_SHARED_HOSTING_TESTING_MANUAL_WORKER_SLEEPER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <vector>

#include "shared/hosting/worker_thread_delay.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Shared::Hosting {

class ManualWorkerSleeper final : public IWorkerSleeper {
 public:
  explicit ManualWorkerSleeper(bool auto_advance = false);

  bool SleepFor(const std::stop_token& token, std::chrono::milliseconds delay) override;

  // Moves the virtual clock forward and wakes every sleeper whose time is up.
  void Advance(std::chrono::milliseconds by);

  // Time elapsed on the virtual clock.
  std::chrono::milliseconds Now() const;

  // Threads blocked in SleepFor right now.
  std::size_t SleeperCount() const;

  // Blocks (in real time, at most `timeout`) until at least `count` threads
  // are blocked in SleepFor. Returns false on time-out.
  bool WaitForSleepers(std::size_t count,
                       std::chrono::milliseconds timeout = Testing::Scaled(std::chrono::seconds(10))) const;

  // Blocks until at least `count` delays have been requested in total.
  bool WaitForRequests(std::size_t count,
                       std::chrono::milliseconds timeout = Testing::Scaled(std::chrono::seconds(10))) const;

  // Every delay requested so far, in order.
  std::vector<std::chrono::milliseconds> Requests() const;

 private:
  const bool auto_advance_;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  std::chrono::milliseconds now_{0};
  std::size_t sleepers_ = 0;
  std::vector<std::chrono::milliseconds> requests_;
};

}  // namespace Varnel::Shared::Hosting

#endif  // VARNEL_SHARED_HOSTING_TESTING_MANUAL_WORKER_SLEEPER_H_
