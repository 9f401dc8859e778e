// The process's signal handling in service mode: one dedicated thread waits
// for SIGINT, SIGTERM, SIGQUIT (stop) and SIGHUP (configuration reload) and
// runs the matching callback on itself. No asynchronous signal handler is
// installed; the signals are blocked in every thread and taken with a
// synchronous wait, so callbacks may lock, log and join freely.
//
// BlockHostSignals must run on the entry thread before any other thread is
// started, so every later thread inherits the blocked set. The callbacks run
// one at a time on the signal thread: a second stop signal that arrives while
// the stop callback runs waits until it has returned.
//
// Owned by the process entry for the life of the service host.
#ifndef VARNEL_AGENT_HOSTING_AGENT_SIGNAL_THREAD_H_
#define VARNEL_AGENT_HOSTING_AGENT_SIGNAL_THREAD_H_

#include <atomic>
#include <functional>
#include <thread>

namespace Varnel::Agent::Hosting {

class AgentSignalThread {
 public:
  struct Callbacks {
    std::function<void()> on_stop;    // SIGINT, SIGTERM, SIGQUIT
    std::function<void()> on_reload;  // SIGHUP; when empty, SIGHUP is left pending
  };

  // Blocks the stop and reload signals in the calling thread (and so in every
  // thread it starts afterwards).
  static void BlockHostSignals();
  // SIGPIPE is ignored process-wide: a peer that closes a socket or pipe
  // gives a write error, never the end of the process.
  static void IgnoreBrokenPipe();

  explicit AgentSignalThread(Callbacks callbacks);
  ~AgentSignalThread();
  AgentSignalThread(const AgentSignalThread&) = delete;
  AgentSignalThread& operator=(const AgentSignalThread&) = delete;

  void Start();
  // Ends the thread once a running callback has returned, and joins it.
  // Signals that arrive afterwards stay blocked and pending.
  void Shutdown();

 private:
  void ThreadMain();

  const Callbacks callbacks_;
  std::atomic<bool> shutdown_{false};
  std::thread thread_;
};

}  // namespace Varnel::Agent::Hosting

#endif  // VARNEL_AGENT_HOSTING_AGENT_SIGNAL_THREAD_H_
