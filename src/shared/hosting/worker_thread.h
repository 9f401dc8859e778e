// Dedicated worker threads and the process-wide record of the live ones.
//
// WorkerThreadFactory::Create makes a thread that is not started yet. Once
// started it runs its body under the given name (cut to the 15 bytes Linux
// allows) at below-normal scheduling priority (a nice value above the
// process's own).
//
// Worker threads are foreground threads: the process must not end while one
// runs, also when its owner gave up waiting for it (a join that timed out).
// Every started thread is therefore recorded in WorkerThreadRegistry until it
// has been joined, and the process entry calls
// WorkerThreadRegistry::WaitForAll() before it returns.
//
// A WorkerThread is a copyable handle; copies refer to the same thread. Its
// methods may be called from any thread.
#ifndef VARNEL_SHARED_HOSTING_WORKER_THREAD_H_
#define VARNEL_SHARED_HOSTING_WORKER_THREAD_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Varnel::Shared::Hosting {

class WorkerThread {
 public:
  // An empty handle: not started, never alive.
  WorkerThread() = default;

  // Starts the thread. Does nothing on an empty handle or a started thread.
  void Start();

  bool IsStarted() const;
  // True once the body has returned (or thrown).
  bool HasEnded() const;
  // Started and not ended.
  bool IsAlive() const;
  // True when called on this thread itself.
  bool IsCurrentThread() const;

  // Waits for the body to end: forever when `timeout` is absent. Returns true
  // when the thread has ended (it is then reaped), false on time-out (the
  // thread keeps running and stays recorded). A thread that was never
  // started counts as ended. Must not be called on the thread itself.
  bool Join(std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

  // The full name given at creation (the OS name is cut to 15 bytes).
  const std::string& Name() const;

  explicit operator bool() const noexcept { return state_ != nullptr; }

  struct State;

 private:
  friend class WorkerThreadFactory;
  explicit WorkerThread(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class WorkerThreadFactory {
 public:
  // A new, not yet started thread that runs `body`. An exception escaping
  // `body` ends the thread quietly; bodies are expected to catch their own.
  static WorkerThread Create(std::function<void()> body, std::string name);
};

class WorkerThreadRegistry {
 public:
  // Started worker threads that have not been joined yet (ended or not).
  static std::size_t LiveCount();

  // Blocks until every worker thread started so far has ended, and reaps
  // them. Called by the process entry before it returns.
  static void WaitForAll();
};

// The OS thread name for `name`: its first 15 bytes, cut back to a whole
// UTF-8 character.
std::string ShortThreadName(std::string_view name);

}  // namespace Varnel::Shared::Hosting

#endif  // VARNEL_SHARED_HOSTING_WORKER_THREAD_H_
