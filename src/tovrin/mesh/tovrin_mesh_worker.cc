/*
 * Runs the mesh on its own thread. When the configuration disables the mesh, it logs one line and
 * returns. Otherwise it runs one tick, then pauses for the configured plan poll interval, and
 * repeats until the stop token is set.
 */
#include "tovrin/mesh/tovrin_mesh_worker.h"

namespace Varnel::Tovrin::Mesh {

TovrinMeshWorker::TovrinMeshWorker(std::shared_ptr<ITovrinMeshConfig> config,
                                   std::shared_ptr<ITovrinMeshCycleService> cycle_service,
                                   std::shared_ptr<Shared::Diagnostics::ILogger> logger,
                                   Shared::Hosting::WorkerThreadDelay delay)
    : DedicatedThreadWorker("TovrinMeshWorker", std::move(delay)),
      config_(std::move(config)),
      cycle_service_(std::move(cycle_service)),
      logger_(logger ? std::move(logger) : Shared::Diagnostics::NullLogger::Instance()) {}

TovrinMeshWorker::~TovrinMeshWorker() { Dispose(); }

void TovrinMeshWorker::RunLoop(std::stop_token stop_token) {
  if (!config_->Enabled()) {
    logger_->LogInformation("Tovrin mesh disabled in configuration.");
    return;
  }
  while (!stop_token.stop_requested()) {
    cycle_service_->RunTick(stop_token);
    // The pause starts only after the tick returns, so one cycle lasts the tick's time plus the
    // interval. Waiting on the stop token cuts the pause short when the worker is stopped.
    Delay().Wait(stop_token, config_->PlanPollInterval());
  }
}

}  // namespace Varnel::Tovrin::Mesh
