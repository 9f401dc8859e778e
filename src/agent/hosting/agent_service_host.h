// The long-lived service mode: builds the shared service objects through the
// composition root, starts the always-on workers through the launcher, waits
// for a stop request and runs the orderly stop.
//
// Stop sequence (on the thread that requests the stop, normally the signal
// thread): cancel the host's stopping token (every worker's token is linked
// to it, so all are cancelled before any join), the launcher's Stop, the mesh
// runtime's disposal. A second stop request waits until the first sequence is
// done and then does nothing. Run then disposes the workers in reverse
// building order, keeps the shared objects until every worker thread that
// outlived its join has ended, and returns 0.
//
// Reload (SIGHUP) goes to the handlers registered in
// Shared::Hosting::SighupHandlers; with none registered (certificate sync is
// not running) it is ignored with one information line.
//
// Owned by the process entry. Run is called once, on the entry thread;
// RequestStop and Reload from any thread.
#ifndef VARNEL_AGENT_HOSTING_AGENT_SERVICE_HOST_H_
#define VARNEL_AGENT_HOSTING_AGENT_SERVICE_HOST_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "agent/hosting/agent_background_worker_launcher.h"
#include "agent/hosting/agent_composition_root.h"

namespace Varnel::Agent::Hosting {

class AgentServiceHost {
 public:
  using ServicesFactory = std::function<AgentSharedServices(const AgentHostContext&)>;

  static constexpr std::string_view kSighupIgnoredMessage =
      "config reload (SIGHUP) ignored; certificate sync is not running";

  // `build_services` defaults to AgentCompositionRoot::BuildSharedServices.
  // `join_timeout` (the launcher's per-worker join) is a test seam.
  explicit AgentServiceHost(AgentHostContext context, ServicesFactory build_services = {},
                            std::chrono::milliseconds join_timeout = AgentBackgroundWorkerLauncher::kJoinTimeout);
  AgentServiceHost(const AgentServiceHost&) = delete;
  AgentServiceHost& operator=(const AgentServiceHost&) = delete;

  // Runs the host until it has stopped; returns the exit code (0 after an
  // orderly stop). Failures while building the services propagate.
  int Run();

  void RequestStop();
  void Reload();

  // Tests: blocks until the always-on workers have been started (true) or
  // `timeout` has passed (false).
  bool WaitUntilStarted(std::chrono::milliseconds timeout) const;

 private:
  const AgentHostContext context_;
  const ServicesFactory build_services_;
  const std::chrono::milliseconds join_timeout_;
  const std::shared_ptr<Shared::Diagnostics::ILogger> logger_;

  // Serialises the start with the stop sequence; a second stop waits on it.
  std::mutex stop_mutex_;
  std::stop_source host_stopping_;
  std::unique_ptr<AgentBackgroundWorkerLauncher> launcher_;
  std::function<void()> dispose_mesh_runtime_;
  bool stop_requested_ = false;

  mutable std::mutex state_mutex_;
  mutable std::condition_variable state_changed_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace Varnel::Agent::Hosting

#endif  // VARNEL_AGENT_HOSTING_AGENT_SERVICE_HOST_H_
