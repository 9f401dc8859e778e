/*
 * Runs named bodies on std::threads whose handles a leaked process-wide registry keeps until they
 * are joined. WorkerThreadFactory::Create wraps the body and name in a shared State. Start marks
 * the State started once and has the registry launch a thread that records its id, runs the body,
 * drops it and sets ended. Join waits on ended and then reaps the handle from the registry.
 */
#include "shared/hosting/worker_thread.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/hosting/worker_thread_platform.h"

namespace Varnel::Shared::Hosting {

struct WorkerThread::State {
  std::string name;
  std::function<void()> body;
  std::mutex mutex;
  std::condition_variable ended_changed;
  bool started = false;
  // Guarded by mutex. It is set only after the body has returned and been released, and it is
  // signalled through ended_changed.
  bool ended = false;
  // Set by the thread itself when it starts; until then it holds a default id, which matches no
  // running thread.
  std::thread::id id;
};

namespace {

// Owns the std::thread of every started worker thread until it is joined.
class Registry {
 public:
  static Registry& Instance() {
    static Registry* registry = new Registry();  // never destroyed: threads may outlive statics
    return *registry;
  }

  void Launch(const std::shared_ptr<WorkerThread::State>& state) {
    std::lock_guard lock(mutex_);
    // The entry keeps the state alive until the thread is joined, so its
    // address (the key) cannot be reused by a later state meanwhile.
    threads_.emplace(state.get(), Entry{state, std::thread(&Registry::ThreadMain, state)});
  }

  // Joins the thread of `state` when it is still recorded.
  void Reap(WorkerThread::State* state) {
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      auto it = threads_.find(state);
      if (it == threads_.end()) return;
      // Moves the handle out under the lock and joins it outside, so a join never blocks other
      // registry calls.
      thread = std::move(it->second.thread);
      threads_.erase(it);
    }
    if (thread.joinable()) thread.join();
  }

  std::size_t Count() {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

  void JoinAll() {
    // Repeats because threads being joined may launch new ones, which land in the emptied map.
    for (;;) {
      std::vector<std::thread> batch;
      {
        std::lock_guard lock(mutex_);
        if (threads_.empty()) return;
        for (auto& [key, entry] : threads_) batch.push_back(std::move(entry.thread));
        threads_.clear();
      }
      for (auto& thread : batch) {
        // A thread cannot join itself, so when WaitForAll runs on a worker, that worker's own
        // handle is detached instead.
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
        if (thread.joinable()) thread.detach();
      }
    }
  }

 private:
  static void ThreadMain(std::shared_ptr<WorkerThread::State> state) {
    {
      std::lock_guard lock(state->mutex);
      state->id = std::this_thread::get_id();
    }
    // Runs on the new thread itself and is given the name shortened by ShortThreadName.
    ApplyWorkerThreadTraits(ShortThreadName(state->name));
    try {
      state->body();
    } catch (...) {
      // Bodies catch their own failures; nothing may escape a thread.
    }
    // Destroys the body and whatever it captured before ended is set, so a joiner finds those
    // resources released.
    state->body = nullptr;
    {
      std::lock_guard lock(state->mutex);
      state->ended = true;
    }
    state->ended_changed.notify_all();
  }

  struct Entry {
    std::shared_ptr<WorkerThread::State> state;
    std::thread thread;
  };

  std::mutex mutex_;
  std::map<WorkerThread::State*, Entry> threads_;
};

}  // namespace

void WorkerThread::Start() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // A second Start does nothing; a WorkerThread has at most one thread.
    if (state_->started) return;
    state_->started = true;
  }
  Registry::Instance().Launch(state_);
}

bool WorkerThread::IsStarted() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->started;
}

bool WorkerThread::HasEnded() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

bool WorkerThread::IsAlive() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->started && !state_->ended;
}

bool WorkerThread::IsCurrentThread() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->id == std::this_thread::get_id();
}

bool WorkerThread::Join(std::optional<std::chrono::milliseconds> timeout) const {
  if (!state_) return true;
  {
    std::unique_lock lock(state_->mutex);
    // A worker that was never started counts as joined.
    if (!state_->started) return true;
    // A body joining its own thread would wait forever, so this returns false instead.
    if (state_->id == std::this_thread::get_id() && !state_->ended) return false;
    auto ended = [&] { return state_->ended; };
    if (timeout) {
      if (!state_->ended_changed.wait_for(lock, *timeout, ended)) return false;
    } else {
      state_->ended_changed.wait(lock, ended);
    }
  }
  // Ended is set just before the thread returns, so this join is short; reaping also drops the
  // registry's reference to the State.
  Registry::Instance().Reap(state_.get());
  return true;
}

const std::string& WorkerThread::Name() const {
  static const std::string kEmpty;
  return state_ ? state_->name : kEmpty;
}

WorkerThread WorkerThreadFactory::Create(std::function<void()> body, std::string name) {
  auto state = std::make_shared<WorkerThread::State>();
  state->name = std::move(name);
  state->body = std::move(body);
  return WorkerThread(std::move(state));
}

std::size_t WorkerThreadRegistry::LiveCount() { return Registry::Instance().Count(); }

void WorkerThreadRegistry::WaitForAll() { Registry::Instance().JoinAll(); }

std::string ShortThreadName(std::string_view name) {
  constexpr std::size_t kMaxBytes = 15;
  if (name.size() <= kMaxBytes) return std::string(name);
  std::size_t cut = kMaxBytes;
  // Do not split a UTF-8 sequence: back up over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

}  // namespace Varnel::Shared::Hosting
