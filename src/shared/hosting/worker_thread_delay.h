// Cancellable pauses for worker threads.
//
// WorkerThreadDelay::Wait sleeps on the calling thread for a given time and
// throws CanceledError as soon as the stop token is cancelled (at once when it
// already is, also for a zero or negative delay). A token that can never be
// cancelled gives an uninterruptible sleep.
//
// The actual sleeping goes through IWorkerSleeper, the seam that tests
// replace with ManualWorkerSleeper (manual_worker_sleeper.h) so that no test
// sleeps for real. A WorkerThreadDelay is a small copyable value; copies share
// the sleeper. Any thread may call Wait.
#ifndef VARNEL_SHARED_HOSTING_WORKER_THREAD_DELAY_H_
#define VARNEL_SHARED_HOSTING_WORKER_THREAD_DELAY_H_

#include <chrono>
#include <memory>
#include <stop_token>

namespace Varnel::Shared::Hosting {

// Blocks the calling thread. Implementations must be thread-safe.
class IWorkerSleeper {
 public:
  virtual ~IWorkerSleeper() = default;

  // Blocks until `delay` has passed (returns true) or `token` is cancelled
  // (returns false, as soon as the cancellation happens). A zero or negative
  // delay returns at once.
  virtual bool SleepFor(const std::stop_token& token, std::chrono::milliseconds delay) = 0;
};

// Sleeps in real (steady-clock) time.
class SystemWorkerSleeper final : public IWorkerSleeper {
 public:
  bool SleepFor(const std::stop_token& token, std::chrono::milliseconds delay) override;

  // The process-wide instance.
  static std::shared_ptr<IWorkerSleeper> Instance();
};

class WorkerThreadDelay {
 public:
  // Real time.
  WorkerThreadDelay();
  // Tests: sleeps through `sleeper` (null means real time).
  explicit WorkerThreadDelay(std::shared_ptr<IWorkerSleeper> sleeper);

  // Sleeps for `delay`; throws Diagnostics::CanceledError when `token` is or
  // becomes cancelled before the time is up.
  void Wait(const std::stop_token& token, std::chrono::milliseconds delay) const;

  const std::shared_ptr<IWorkerSleeper>& Sleeper() const noexcept { return sleeper_; }

 private:
  std::shared_ptr<IWorkerSleeper> sleeper_;
};

}  // namespace Varnel::Shared::Hosting

#endif  // VARNEL_SHARED_HOSTING_WORKER_THREAD_DELAY_H_
