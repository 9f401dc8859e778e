/*
 * Starts the always-on workers under a stop source linked to the host's stopping token, and tears
 * them and the instructed services down in Stop. Start does nothing while a started set exists.
 * Stop forgets everything, so a later Start begins afresh.
 */
#include "agent/hosting/agent_background_worker_launcher.h"

#include <stdexcept>

namespace Varnel::Agent::Hosting {

AgentBackgroundWorkerLauncher::AgentBackgroundWorkerLauncher(
    std::vector<std::shared_ptr<Shared::Hosting::DedicatedThreadWorker>> always_on_workers,
    std::shared_ptr<IInstructedServiceControl> instructed_services, std::shared_ptr<Shared::Diagnostics::ILogger> logger,
    std::chrono::milliseconds join_timeout)
    : registered_workers_(std::move(always_on_workers)),
      registered_controller_(std::move(instructed_services)),
      logger_(logger ? std::move(logger) : Shared::Diagnostics::NullLogger::Instance()),
      join_timeout_(join_timeout) {}

void AgentBackgroundWorkerLauncher::Start(std::stop_token host_stopping_token) {
  std::lock_guard lock(gate_);
  if (always_on_workers_) return;
  // The controller receives the linked token rather than the host's. That way RequestStop in Stop
  // cancels the instructed workers too, even if the host token has not fired.
  host_stopping_cts_.reset();
  host_stopping_cts_.emplace(host_stopping_token);
  const std::stop_token token = host_stopping_cts_->Token();

  instructed_services_ = registered_controller_;
  if (instructed_services_) instructed_services_->AttachHostStoppingToken(token);

  // Null entries are skipped, so the logged count can be lower than the registered list, for
  // example three of four when one entry is null.
  always_on_workers_.emplace();
  for (const auto& worker : registered_workers_) {
    if (!worker) continue;
    always_on_workers_->push_back(worker);
    worker->Start(token);
  }
  logger_->LogInformation("agent always-on workers started ({Count})", always_on_workers_->size());
}

void AgentBackgroundWorkerLauncher::Stop() {
  std::lock_guard lock(gate_);
  // Instructed services are stopped first, while the always-on workers are still running. A thrown
  // failure is logged and the sequence goes on.
  if (instructed_services_) {
    try {
      instructed_services_->StopAllProductServices();
    } catch (const std::exception& error) {
      logger_->LogWarning(error, "Agent product service stop failed.");
    } catch (...) {
      const std::runtime_error unknown("unknown failure");
      logger_->LogWarning(unknown, "Agent product service stop failed.");
    }
  }
  if (host_stopping_cts_) host_stopping_cts_->RequestStop();
  if (always_on_workers_) {
    // Reverse start order: the worker started last is stopped first.
    for (auto it = always_on_workers_->rbegin(); it != always_on_workers_->rend(); ++it) {
      const auto& worker = *it;
      try {
        worker->Stop(join_timeout_);
      } catch (const std::exception& error) {
        logger_->LogWarning(error, "Agent background worker stop failed ({Worker}).", worker->WorkerName());
      } catch (...) {
        const std::runtime_error unknown("unknown failure");
        logger_->LogWarning(unknown, "Agent background worker stop failed ({Worker}).", worker->WorkerName());
      }
    }
  }
  // After these resets, a second Stop does nothing, just like a Stop before Start.
  always_on_workers_.reset();
  instructed_services_.reset();
  host_stopping_cts_.reset();
}

}  // namespace Varnel::Agent::Hosting
