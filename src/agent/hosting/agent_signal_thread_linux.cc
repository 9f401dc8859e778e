#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>

#include "agent/hosting/agent_signal_thread.h"

namespace Varnel::Agent::Hosting {
namespace {

sigset_t HostSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGHUP);
  return set;
}

// How often the waiting thread looks at its shutdown flag.
constexpr long kPollNanoseconds = 100'000'000;

}  // namespace

void AgentSignalThread::BlockHostSignals() {
  sigset_t set = HostSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void AgentSignalThread::IgnoreBrokenPipe() {
  struct sigaction action = {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

AgentSignalThread::AgentSignalThread(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}

AgentSignalThread::~AgentSignalThread() { Shutdown(); }

void AgentSignalThread::Start() {
  if (thread_.joinable()) return;
  shutdown_ = false;
  thread_ = std::thread([this] { ThreadMain(); });
}

void AgentSignalThread::Shutdown() {
  shutdown_ = true;
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void AgentSignalThread::ThreadMain() {
  ::pthread_setname_np(::pthread_self(), "AgentSignals");
  sigset_t set = HostSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Without a reload callback SIGHUP is not taken: it stays pending for a
  // later signal thread that has one.
  if (!callbacks_.on_reload) sigdelset(&set, SIGHUP);
  const struct timespec poll = {0, kPollNanoseconds};
  while (!shutdown_) {
    int signal_number = ::sigtimedwait(&set, nullptr, &poll);
    if (signal_number < 0) continue;  // EAGAIN (poll time-out) or EINTR
    try {
      if (signal_number == SIGHUP) {
        if (callbacks_.on_reload) callbacks_.on_reload();
      } else {
        if (callbacks_.on_stop) callbacks_.on_stop();
      }
    } catch (...) {
      // A failing callback must not end the signal thread.
    }
  }
}

}  // namespace Varnel::Agent::Hosting
