// The mesh's long-running worker: one tick, a pause of the plan poll
// interval (30 s) on the stop token, measured from the end of the tick, and
// again until stopped. No back-off: a failed tick is followed by the same
// pause. The instructed-service controller starts and stops it.
//
// Owned by the mesh runtime; the controller borrows it. Threads: see
// DedicatedThreadWorker.
#ifndef VARNEL_TOVRIN_MESH_TOVRIN_MESH_WORKER_H_
#define VARNEL_TOVRIN_MESH_TOVRIN_MESH_WORKER_H_

#include <memory>

#include "shared/diagnostics/logger.h"
#include "shared/hosting/dedicated_thread_worker.h"
#include "tovrin/mesh/tovrin_mesh_cycle_service.h"
#include "tovrin/mesh/tovrin_mesh_interfaces.h"

namespace Varnel::Tovrin::Mesh {

class TovrinMeshWorker final : public Shared::Hosting::DedicatedThreadWorker {
 public:
  // `logger` may be null. `delay`: the pause seam.
  TovrinMeshWorker(std::shared_ptr<ITovrinMeshConfig> config, std::shared_ptr<ITovrinMeshCycleService> cycle_service,
                   std::shared_ptr<Shared::Diagnostics::ILogger> logger,
                   Shared::Hosting::WorkerThreadDelay delay = Shared::Hosting::WorkerThreadDelay());
  ~TovrinMeshWorker() override;

 protected:
  void RunLoop(std::stop_token stop_token) override;
  std::shared_ptr<Shared::Diagnostics::ILogger> WorkerLogger() const override { return logger_; }

 private:
  std::shared_ptr<ITovrinMeshConfig> config_;
  std::shared_ptr<ITovrinMeshCycleService> cycle_service_;
  std::shared_ptr<Shared::Diagnostics::ILogger> logger_;
};

}  // namespace Varnel::Tovrin::Mesh

#endif  // VARNEL_TOVRIN_MESH_TOVRIN_MESH_WORKER_H_
