// A one-shot gate for tests: threads block in Wait() until the test calls
// Open(); opening is permanent. Any thread may call either method.
#ifndef VARNEL_TESTING_SUPPORT_TEST_LATCH_H_
#define VARNEL_TESTING_SUPPORT_TEST_LATCH_H_

#include <condition_variable>
#include <mutex>

namespace Varnel::Testing {

class TestLatch {
 public:
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

}  // namespace Varnel::Testing

#endif  // VARNEL_TESTING_SUPPORT_TEST_LATCH_H_
