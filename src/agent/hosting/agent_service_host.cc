#include "agent/hosting/agent_service_host.h"

#include <stdexcept>

#include "shared/hosting/sighup_handlers.h"

namespace Varnel::Agent::Hosting {
namespace {

std::shared_ptr<Shared::Diagnostics::ILogger> LoggerFor(const AgentHostContext& context, std::string_view category) {
  if (!context.loggers) return Shared::Diagnostics::NullLogger::Instance();
  auto logger = context.loggers->CreateLogger(category);
  return logger ? logger : Shared::Diagnostics::NullLogger::Instance();
}

}  // namespace

AgentServiceHost::AgentServiceHost(AgentHostContext context, ServicesFactory build_services,
                                   std::chrono::milliseconds join_timeout)
    : context_(std::move(context)),
      build_services_(build_services ? std::move(build_services) : &AgentCompositionRoot::BuildSharedServices),
      join_timeout_(join_timeout),
      logger_(LoggerFor(context_, "Varnel.Agent.Hosting.AgentServiceHost")) {}

int AgentServiceHost::Run() {
  AgentSharedServices services = build_services_(context_);
  int exit_code = 0;
  {
    std::lock_guard lock(stop_mutex_);
    launcher_ = std::make_unique<AgentBackgroundWorkerLauncher>(
        services.AlwaysOnWorkers(), services.instructed_services,
        LoggerFor(context_, "Varnel.Agent.Hosting.AgentBackgroundWorkerLauncher"), join_timeout_);
    dispose_mesh_runtime_ = services.dispose_tovrin_mesh_runtime;
    if (!stop_requested_) {
      try {
        launcher_->Start(host_stopping_.get_token());
      } catch (const std::exception& error) {
        logger_->LogError(error, "Agent background workers could not be started.");
        exit_code = 1;
      }
    }
  }
  {
    std::lock_guard lock(state_mutex_);
    started_ = true;
  }
  state_changed_.notify_all();

  if (exit_code != 0) RequestStop();
  {
    std::unique_lock lock(state_mutex_);
    state_changed_.wait(lock, [this] { return stopped_; });
  }

  // Dispose the shared objects in reverse building order. Workers are
  // already stopped, so this only marks them disposed.
  for (const auto& worker : services.WorkersInDisposalOrder()) {
    try {
      worker->Dispose();
    } catch (const std::exception& error) {
      logger_->LogWarning(error, "Agent background worker stop failed ({Worker}).", worker->WorkerName());
    }
  }
  // A worker thread that outlived its join still runs on these objects (its
  // worker, the controller, the clients they hold): they are released only
  // once it has ended. The process waits for such threads anyway. This
  // includes the mesh worker, which the controller stopped and the mesh
  // runtime disposed.
  for (const auto& worker : services.AllWorkers()) worker->WaitForAbandonedThreads();
  return exit_code;
}

void AgentServiceHost::RequestStop() {
  std::lock_guard lock(stop_mutex_);
  if (stop_requested_) return;  // the first sequence is done: nothing more to do
  stop_requested_ = true;
  host_stopping_.request_stop();  // cancels the launcher's and every worker's token
  if (launcher_) launcher_->Stop();
  if (dispose_mesh_runtime_) {
    try {
      dispose_mesh_runtime_();
    } catch (const std::exception& error) {
      logger_->LogWarning(error, "Agent product service stop failed.");
    }
  }
  {
    std::lock_guard state_lock(state_mutex_);
    stopped_ = true;
  }
  state_changed_.notify_all();
}

void AgentServiceHost::Reload() {
  if (!Shared::Hosting::SighupHandlers::Dispatch()) logger_->LogInformation(kSighupIgnoredMessage);
}

bool AgentServiceHost::WaitUntilStarted(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_mutex_);
  return state_changed_.wait_for(lock, timeout, [this] { return started_; });
}

}  // namespace Varnel::Agent::Hosting
