/*
 * Runs each worker on its own thread. Start creates a WorkerThread whose entry is SupervisorLoop,
 * tied to a stop source linked to the host token. SupervisorLoop waits the per-name jitter through
 * the delay seam, then calls RunLoop again and again, logging each failure and pausing for the
 * backoff, until RunLoop returns or the token is cancelled. Stop and Dispose go through
 * StopLocked, which cancels, joins with a time-out and moves a thread that outlives its join into
 * abandoned_. gate_ serialises the lifecycle calls for their whole length, while handles_mutex_
 * guards only the handles, so the state queries never wait on a join.
 */
#include "shared/hosting/dedicated_thread_worker.h"

#include <cstdint>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Hosting {
namespace {

using Diagnostics::CanceledError;
using Diagnostics::LogValue;

std::uint32_t ProcessJitterSeed() {
  // The static local is set up once, and safely across threads, from a single random_device draw,
  // so a name's jitter is fixed within one process but changes between runs.
  static const std::uint32_t seed = [] {
    std::random_device device;
    return static_cast<std::uint32_t>(device());
  }();
  return seed;
}

// FNV-1a over the name, started from the per-process seed, then mixed.
std::int32_t SeededHash(std::string_view text) {
  // Mixing the seed into the starting value makes the same name hash differently in each process.
  std::uint32_t hash = 2166136261u ^ ProcessJitterSeed();
  for (const char c : text) {
    // Casting to unsigned char keeps bytes above 0x7F from being sign-extended into the hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  // Shifting and multiplying spreads the high bits into the low ones, which the later modulo
  // keeps.
  hash ^= hash >> 16;
  hash *= 0x7feb352du;
  hash ^= hash >> 15;
  // The cast can give a negative value; ComputeStartupJitter deals with the sign.
  return static_cast<std::int32_t>(hash);
}

}  // namespace

DedicatedThreadWorker::DedicatedThreadWorker(std::string worker_name, WorkerThreadDelay delay)
    : worker_name_(std::move(worker_name)), delay_(std::move(delay)) {}

DedicatedThreadWorker::~DedicatedThreadWorker() {
  // Derived classes stop the worker in their own destructor; this is only a
  // last guard so that no thread is left running into a destroyed object.
  std::lock_guard lock(gate_);
  if (!thread_) return;
  // The token is cancelled before the join so that a cooperative RunLoop can finish. A join from
  // the worker's own thread is skipped because a thread cannot join itself.
  if (linked_stopping_source_) linked_stopping_source_->RequestStop();
  if (!thread_.IsCurrentThread()) thread_.Join();
}

std::chrono::milliseconds DedicatedThreadWorker::ComputeStartupJitter(std::string_view worker_name) {
  // C++ keeps the dividend's sign, so the remainder lies in -2999..2999; abs folds it into
  // 0..2999. Example: a hash of -4500 gives -1500, which becomes 1500 ms.
  std::int32_t remainder = SeededHash(worker_name) % kStartupJitterRangeMs;
  return std::chrono::milliseconds(std::abs(remainder));
}

void DedicatedThreadWorker::Start(std::stop_token host_stopping_token) {
  std::lock_guard lock(gate_);
  // A disposed worker must never start again, because its derived part may already be going away.
  if (disposed_) {
    throw Diagnostics::InvalidStateError("The worker " + worker_name_ + " has been disposed and cannot be started.");
  }
  {
    std::lock_guard handles(handles_mutex_);
    // A live tracked thread makes Start a silent no-op, so calling Start twice still gives one
    // thread.
    if (thread_.IsAlive()) return;
    // Ended abandoned threads are reaped first, so only a still-running one blocks the start.
    PruneAbandonedLocked();
    if (!abandoned_.empty()) {
      // Never a second thread beside one that outlived its join.
      Log(true, "Worker {Worker} was not started: its previous thread is still running.", nullptr, {worker_name_});
      return;
    }
  }
  // Here thread_ is not alive, so this join only reaps the ended thread before its handle is
  // replaced.
  if (thread_) thread_.Join();  // the previous thread has ended; reap it
  linked_stopping_source_.reset();
  // Each start gets a fresh stop source, because the previous one may already have been cancelled
  // by Stop.
  linked_stopping_source_.emplace(host_stopping_token);
  std::stop_token token = linked_stopping_source_->Token();
  // The lambda holds its own copy of the token, so cancellation still reaches the thread after
  // linked_stopping_source_ is reset.
  WorkerThread thread = WorkerThreadFactory::Create([this, token] { SupervisorLoop(token); }, worker_name_);
  {
    std::lock_guard handles(handles_mutex_);
    // The handle is published under handles_mutex_ before the thread starts. That way IsRunning
    // sees it, and a Stop made from inside RunLoop can recognise its own thread.
    thread_ = thread;
  }
  thread.Start();
}

void DedicatedThreadWorker::Stop(std::optional<std::chrono::milliseconds> join_timeout) {
  std::lock_guard lock(gate_);
  // When no time-out is given, the join waits up to kDefaultJoinTimeout (30 s).
  StopLocked(join_timeout.value_or(kDefaultJoinTimeout));
}

void DedicatedThreadWorker::Dispose() {
  std::lock_guard lock(gate_);
  // A second Dispose returns at once, without a second stop or join.
  if (disposed_) return;
  StopLocked(kDefaultJoinTimeout);
  // The flag is set only after the stop, so a Start that comes later throws InvalidStateError.
  disposed_ = true;
}

void DedicatedThreadWorker::StopLocked(std::chrono::milliseconds join_timeout) {
  {
    std::lock_guard handles(handles_mutex_);
    PruneAbandonedLocked();
  }
  // With no thread tracked (never started, or already stopped), Stop has nothing to cancel or
  // join.
  if (!thread_) return;
  if (linked_stopping_source_) linked_stopping_source_->RequestStop();
  bool abandoned = false;
  if (thread_.IsCurrentThread()) {
    abandoned = true;  // a worker stopping itself cannot join itself; it ends on its token
  } else if (thread_.IsStarted() && !thread_.HasEnded()) {
    if (!thread_.Join(join_timeout)) {
      abandoned = true;
      // The time-out is turned into fractional seconds for the message; for example, 1500 ms
      // becomes 1.5.
      double seconds = std::chrono::duration<double>(join_timeout).count();
      Log(true, "Worker thread {Worker} did not stop within {TimeoutSeconds}s.", nullptr, {worker_name_, seconds});
    }
  } else {
    thread_.Join();  // ended already: reap
  }
  {
    std::lock_guard handles(handles_mutex_);
    // An abandoned handle moves to abandoned_, which keeps IsRunning true and makes Start refuse.
    // Clearing thread_ makes a later Stop a no-op.
    if (abandoned) abandoned_.push_back(thread_);
    thread_ = WorkerThread();
  }
  // The stop source is dropped only after the cancel; the thread keeps its own token copy.
  linked_stopping_source_.reset();
}

bool DedicatedThreadWorker::IsRunning() const {
  std::lock_guard handles(handles_mutex_);
  // An abandoned thread still counts as running, because it may still be executing this worker's
  // code.
  if (thread_.IsAlive()) return true;
  for (const auto& thread : abandoned_) {
    if (thread.IsAlive()) return true;
  }
  return false;
}

bool DedicatedThreadWorker::HasAbandonedThread() const {
  std::lock_guard handles(handles_mutex_);
  for (const auto& thread : abandoned_) {
    if (thread.IsAlive()) return true;
  }
  return false;
}

void DedicatedThreadWorker::WaitForAbandonedThreads() {
  std::vector<WorkerThread> abandoned;
  {
    std::lock_guard handles(handles_mutex_);
    // The handles are copied and then joined outside the lock, so IsRunning and HasAbandonedThread
    // are not blocked during a join that may take a long time.
    abandoned = abandoned_;
  }
  for (const auto& thread : abandoned) thread.Join();
  std::lock_guard handles(handles_mutex_);
  // This prune erases the threads just joined, and any others that ended meanwhile.
  PruneAbandonedLocked();
}

bool DedicatedThreadWorker::IsDisposed() const {
  std::lock_guard lock(gate_);
  return disposed_;
}

void DedicatedThreadWorker::PruneAbandonedLocked() {
  // An abandoned thread that has ended is reaped here, so its stack does not
  // stay mapped until the process exits.
  std::erase_if(abandoned_, [](const WorkerThread& thread) { return !thread.IsAlive() && thread.Join(); });
}

void DedicatedThreadWorker::SupervisorLoop(std::stop_token stop_token) {
  try {
    // A stop during the start-up jitter ends the thread before RunLoop ever runs.
    delay_.Wait(stop_token, ComputeStartupJitter(worker_name_));
  } catch (const CanceledError&) {
    return;
  }
  while (!stop_token.stop_requested()) {
    try {
      RunLoop(stop_token);
      // A RunLoop that returns normally ends the thread; it is not restarted.
      return;
    } catch (const CanceledError& error) {
      // A CanceledError while the token is not cancelled counts as a failure: it is logged and
      // followed by the backoff.
      if (stop_token.stop_requested()) return;
      Log(false, "Background worker {Worker} loop failed; restarting after backoff.", &error, {worker_name_});
    } catch (const std::exception& error) {
      Log(false, "Background worker {Worker} loop failed; restarting after backoff.", &error, {worker_name_});
    } catch (...) {
      // An unknown exception is wrapped in a runtime_error, so the logger always receives a
      // std::exception.
      const std::runtime_error unknown("The worker loop failed with an unknown error.");
      Log(false, "Background worker {Worker} loop failed; restarting after backoff.", &unknown, {worker_name_});
    }
    // The check after logging avoids a backoff wait when a stop arrived while RunLoop was failing.
    if (stop_token.stop_requested()) return;
    try {
      // The backoff goes through the delay seam with the token, so a stop ends the pause at once.
      delay_.Wait(stop_token, kRestartBackoff);
    } catch (const CanceledError&) {
      return;
    }
  }
}

void DedicatedThreadWorker::Log(bool warning, std::string_view message_template, const std::exception* error,
                                std::vector<LogValue> values) const {
  std::shared_ptr<Diagnostics::ILogger> logger;
  try {
    // WorkerLogger is virtual and may throw; a throw here only means the message is dropped.
    logger = WorkerLogger();
  } catch (...) {
    return;
  }
  if (!logger) return;
  auto level = warning ? Diagnostics::LogLevel::kWarning : Diagnostics::LogLevel::kError;
  // The level check is made before the values are passed to the sink.
  if (!logger->IsEnabled(level)) return;
  try {
    logger->Log(level, message_template, values, error);
  } catch (...) {
    // A failing log sink must not end the worker.
  }
}

}  // namespace Varnel::Shared::Hosting
