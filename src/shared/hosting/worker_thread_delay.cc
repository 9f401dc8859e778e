/*
 * Implements the real-time sleeper and the throwing delay built on it. Wait checks the token
 * itself, then hands the pause to the shared sleeper and turns a false result into CanceledError.
 * SystemWorkerSleeper waits on a private condition variable that nothing notifies, so each step
 * ends only at its deadline or when the stop token asks to stop.
 */
#include "shared/hosting/worker_thread_delay.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Hosting {
namespace {

// Longer pauses are cut into steps so the deadline arithmetic never overflows.
constexpr std::chrono::milliseconds kLongestStep = std::chrono::hours(24 * 365);

}  // namespace

bool SystemWorkerSleeper::SleepFor(const std::stop_token& token, std::chrono::milliseconds delay) {
  if (token.stop_requested()) return false;
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // A zero or negative delay skips the loop and returns true; a one-hour delay is a single step,
  // and anything above a year runs in year-long steps.
  while (delay > std::chrono::milliseconds::zero()) {
    auto step = std::min(delay, kLongestStep);
    auto deadline = std::chrono::steady_clock::now() + step;
    // The predicate is always false, so wait_until returns only at the deadline or on a stop
    // request; spurious wakes loop inside it.
    wake.wait_until(lock, token, deadline, [] { return false; });
    if (token.stop_requested()) return false;
    delay -= step;
  }
  return true;
}

std::shared_ptr<IWorkerSleeper> SystemWorkerSleeper::Instance() {
  static const std::shared_ptr<IWorkerSleeper> instance = std::make_shared<SystemWorkerSleeper>();
  return instance;
}

WorkerThreadDelay::WorkerThreadDelay() : sleeper_(SystemWorkerSleeper::Instance()) {}

// A null sleeper falls back to the shared real-time instance, so sleeper_ is never null when Wait
// uses it.
WorkerThreadDelay::WorkerThreadDelay(std::shared_ptr<IWorkerSleeper> sleeper)
    : sleeper_(sleeper ? std::move(sleeper) : SystemWorkerSleeper::Instance()) {}

void WorkerThreadDelay::Wait(const std::stop_token& token, std::chrono::milliseconds delay) const {
  // Checking the token first makes a cancelled token throw even when a substituted sleeper would
  // return true for a zero delay.
  if (token.stop_requested() || !sleeper_->SleepFor(token, delay)) {
    throw Diagnostics::CanceledError("The operation was canceled.");
  }
}

}  // namespace Varnel::Shared::Hosting
