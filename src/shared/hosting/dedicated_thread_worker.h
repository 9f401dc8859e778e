// Base of every long-running worker (heartbeat, identity renewal, certificate
// sync, ...): one dedicated thread per worker with a supervisor loop.
//
// The supervisor waits a start-up jitter (0..2999 ms, fixed per worker name
// within one process run), then calls RunLoop(stop_token). A RunLoop that
// returns ends the thread (a worker that wants to loop loops inside RunLoop
// and pauses with Delay().Wait(token, ...)). A RunLoop that throws is logged
// at error level through WorkerLogger() and called again after a 5-second
// pause. A cancellation while the token is cancelled ends the thread quietly.
//
// Start links the worker's own stop source to the given (host) token, so
// cancelling the host token cancels every worker at once. Stop cancels and
// joins for up to 30 seconds; a thread that does not end in time is logged,
// left running (the process still waits for it at exit, see worker_thread.h)
// and remembered as abandoned: Start refuses with a warning while it is
// alive, so a worker never runs two threads, and IsRunning() stays true.
//
// Ownership: the service host owns one shared instance per worker type.
// Start, Stop, Dispose and IsRunning may be called from any thread except the
// worker's own thread for Stop's join (a Stop from the worker thread only
// cancels). Start and Stop of one worker are serialised by its lock, which
// Stop holds through the join.
//
// Derived classes MUST call Dispose() (or Stop()) in their own destructor:
// the thread calls RunLoop and WorkerLogger, which must not outlive the
// derived object.
#ifndef VARNEL_SHARED_HOSTING_DEDICATED_THREAD_WORKER_H_
#define VARNEL_SHARED_HOSTING_DEDICATED_THREAD_WORKER_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "shared/diagnostics/logger.h"
#include "shared/hosting/linked_stop_source.h"
#include "shared/hosting/worker_thread.h"
#include "shared/hosting/worker_thread_delay.h"

namespace Varnel::Shared::Hosting {

class DedicatedThreadWorker {
 public:
  static constexpr std::chrono::milliseconds kDefaultJoinTimeout{30'000};
  static constexpr std::chrono::milliseconds kRestartBackoff{5'000};
  static constexpr int kStartupJitterRangeMs = 3000;

  virtual ~DedicatedThreadWorker();
  DedicatedThreadWorker(const DedicatedThreadWorker&) = delete;
  DedicatedThreadWorker& operator=(const DedicatedThreadWorker&) = delete;

  // Starts the worker thread unless one is alive. Throws InvalidStateError
  // after Dispose(). Logs a warning and starts nothing while a thread
  // abandoned by an earlier Stop is still running.
  void Start(std::stop_token host_stopping_token);

  // Cancels the worker and joins its thread for `join_timeout` (30 s when
  // absent). Does nothing when no thread is tracked.
  void Stop(std::optional<std::chrono::milliseconds> join_timeout = std::nullopt);

  // Stops once (default join) and marks the worker disposed; a second call
  // does nothing.
  void Dispose();

  // True while a thread of this worker is alive: the tracked one, or one
  // abandoned after a join time-out.
  bool IsRunning() const;

  // True while a thread abandoned after a join time-out is still alive.
  bool HasAbandonedThread() const;

  // Blocks, without time-out, until every thread abandoned after a join
  // time-out has ended, and reaps them. An owner calls it before it releases
  // the worker (or anything such a thread uses): an abandoned thread still
  // runs on this object. Not from the worker's own thread.
  void WaitForAbandonedThreads();

  bool IsDisposed() const;

  // The class name without namespace, used for the thread name and in logs.
  const std::string& WorkerName() const noexcept { return worker_name_; }

  // 0..2999 ms from a hash of `worker_name` seeded once per process.
  static std::chrono::milliseconds ComputeStartupJitter(std::string_view worker_name);

 protected:
  // `worker_name`: the derived class name without namespace, for example
  // "CertificateSyncService". `delay`: the pause seam (real time by default).
  explicit DedicatedThreadWorker(std::string worker_name, WorkerThreadDelay delay = WorkerThreadDelay());

  // The worker's body, run on the worker thread.
  virtual void RunLoop(std::stop_token stop_token) = 0;

  // The logger for the base's own messages; null means the base logs nothing.
  virtual std::shared_ptr<Diagnostics::ILogger> WorkerLogger() const = 0;

  // The pause seam; derived classes use it for every wait of their own.
  const WorkerThreadDelay& Delay() const noexcept { return delay_; }

 private:
  void SupervisorLoop(std::stop_token stop_token);
  void StopLocked(std::chrono::milliseconds join_timeout);
  void PruneAbandonedLocked();
  void Log(bool warning, std::string_view message_template, const std::exception* error,
           std::vector<Diagnostics::LogValue> values) const;

  const std::string worker_name_;
  const WorkerThreadDelay delay_;

  // Serialises Start, Stop and Dispose; Stop holds it through the join.
  mutable std::mutex gate_;
  std::optional<LinkedStopSource> linked_stopping_source_;  // guarded by gate_
  bool disposed_ = false;                                   // guarded by gate_
  // Briefly taken around the thread handles, so IsRunning never waits for a join.
  mutable std::mutex handles_mutex_;
  WorkerThread thread_;                  // written under gate_ and handles_mutex_
  std::vector<WorkerThread> abandoned_;  // threads that outlived their join
};

}  // namespace Varnel::Shared::Hosting

#endif  // VARNEL_SHARED_HOSTING_DEDICATED_THREAD_WORKER_H_
