// For tests only: a DedicatedThreadWorker that stands in for an instructed
// service (certificate sync, mesh). Its loop waits for its stop token, or,
// when stubborn, ignores the token until the test releases it. The start-up
// jitter passes at once. Header-only; owned by the test.
#ifndef VARNEL_AGENT_HEARTBEAT_TESTING_FAKE_INSTRUCTED_WORKER_H_
#define VARNEL_AGENT_HEARTBEAT_TESTING_FAKE_INSTRUCTED_WORKER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "shared/hosting/dedicated_thread_worker.h"
#include "shared/hosting/testing/manual_worker_sleeper.h"

namespace Varnel::Agent::Heartbeat {

class FakeInstructedWorker final : public Shared::Hosting::DedicatedThreadWorker {
 public:
  explicit FakeInstructedWorker(std::string name, bool stubborn = false)
      : DedicatedThreadWorker(std::move(name), Shared::Hosting::WorkerThreadDelay(
                                                   std::make_shared<Shared::Hosting::ManualWorkerSleeper>(true))),
        stubborn_(stubborn) {}
  ~FakeInstructedWorker() override {
    Release();
    Dispose();
  }

  int Runs() const { return runs_.load(); }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 protected:
  void RunLoop(std::stop_token token) override {
    ++runs_;
    std::unique_lock lock(mutex_);
    if (stubborn_) {
      changed_.wait(lock, [&] { return released_; });
    } else {
      while (!token.stop_requested()) changed_.wait_for(lock, std::chrono::milliseconds(2));
    }
  }
  std::shared_ptr<Shared::Diagnostics::ILogger> WorkerLogger() const override { return nullptr; }

 private:
  const bool stubborn_;
  std::atomic<int> runs_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
};

}  // namespace Varnel::Agent::Heartbeat

#endif  // VARNEL_AGENT_HEARTBEAT_TESTING_FAKE_INSTRUCTED_WORKER_H_
