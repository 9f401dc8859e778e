/*
 * Sleeps on a virtual millisecond clock guarded by one mutex. SleepFor records each delay, then
 * returns at once, jumps the clock, or waits until Advance moves the clock to its deadline. Every
 * change notifies one condition variable, which the test's Wait helpers also wait on.
 */
#include "shared/hosting/testing/manual_worker_sleeper.h"

namespace Varnel::Shared::Hosting {

ManualWorkerSleeper::ManualWorkerSleeper(bool auto_advance) : auto_advance_(auto_advance) {}

bool ManualWorkerSleeper::SleepFor(const std::stop_token& token, std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  // A stop already requested returns false before the delay is recorded.
  if (token.stop_requested()) return false;
  requests_.push_back(delay);
  if (delay <= std::chrono::milliseconds::zero()) {
    changed_.notify_all();
    return true;
  }
  // The deadline counts from the clock at call time: at 100 ms, a 50 ms delay wakes once Advance
  // brings the clock to 150 ms.
  const auto deadline = now_ + delay;
  if (auto_advance_) {
    now_ = deadline;
    changed_.notify_all();
    return true;
  }
  ++sleepers_;
  changed_.notify_all();
  // condition_variable_any is needed for this stop-token wait, which returns false when the token
  // stops before the clock reaches the deadline.
  bool time_up = changed_.wait(lock, token, [&] { return now_ >= deadline; });
  --sleepers_;
  changed_.notify_all();
  return time_up;
}

void ManualWorkerSleeper::Advance(std::chrono::milliseconds by) {
  std::lock_guard lock(mutex_);
  now_ += by;
  changed_.notify_all();
}

std::chrono::milliseconds ManualWorkerSleeper::Now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::size_t ManualWorkerSleeper::SleeperCount() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

bool ManualWorkerSleeper::WaitForSleepers(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return sleepers_ >= count; });
}

bool ManualWorkerSleeper::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::vector<std::chrono::milliseconds> ManualWorkerSleeper::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace Varnel::Shared::Hosting
